import { createLazyFileRoute } from "@tanstack/react-router";
import { Suspense } from "react";
import { ExplorePage } from "../app/shellLoaders";

function ExploreRoute() {
  return (
    <Suspense fallback={null}>
      <ExplorePage />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/explorar")({ component: ExploreRoute });
