import { createLazyFileRoute } from "@tanstack/react-router";
import { Suspense } from "react";
import { CodeRoomsPage } from "../app/shellLoaders";

function CodeRoomsRoute() {
  const { code } = Route.useSearch();
  return (
    <Suspense fallback={null}>
      <CodeRoomsPage code={code} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/salas-por-codigo")({ component: CodeRoomsRoute });
