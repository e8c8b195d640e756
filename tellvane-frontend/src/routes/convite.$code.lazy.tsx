import { createLazyFileRoute } from "@tanstack/react-router";
import { Suspense } from "react";
import { InvitePage } from "../app/shellLoaders";

function PageRoute() {
  const { code } = Route.useParams();
  return (
    <Suspense fallback={null}>
      <InvitePage code={code} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/convite/$code")({ component: PageRoute });
