import { createLazyFileRoute } from "@tanstack/react-router";
import { lazy, Suspense } from "react";

const GuestWatchPage = lazy(async () => ({ default: (await import("../guest/GuestWatchPage")).GuestWatchPage }));

function GuestRoute() {
  return (
    <Suspense fallback={null}>
      <GuestWatchPage />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/convidado/$code")({ component: GuestRoute });
