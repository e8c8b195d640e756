import { createLazyFileRoute } from "@tanstack/react-router";
import { Suspense } from "react";
import { HomeLanding, LoggedInHome } from "../app/shellLoaders";

function HomeRoute() {
  const { code } = Route.useSearch();
  return (
    <Suspense fallback={null}>
      <LoggedInHome code={code} fallback={<HomeLanding initialCode={code} />} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/")({ component: HomeRoute });
