import { createLazyFileRoute } from "@tanstack/react-router";
import { lazy, Suspense } from "react";

const GuestPage = lazy(async () => ({ default: (await import("../guest/GuestPage")).GuestPage }));

function GuestRoute() {
  const { code } = Route.useParams();
  return (
    <Suspense fallback={null}>
      <GuestPage code={code} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/convidado/$code")({ component: GuestRoute });
