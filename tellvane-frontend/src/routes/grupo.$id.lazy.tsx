import { createLazyFileRoute } from "@tanstack/react-router";
import { Suspense } from "react";
import { GroupPage } from "../app/shellLoaders";

function PageRoute() {
  const { id } = Route.useParams();
  return (
    <Suspense fallback={null}>
      <GroupPage id={id} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/grupo/$id")({ component: PageRoute });
