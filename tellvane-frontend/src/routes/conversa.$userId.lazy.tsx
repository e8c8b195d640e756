import { createLazyFileRoute } from "@tanstack/react-router";
import { Suspense } from "react";
import { ConversationPage } from "../app/shellLoaders";

function PageRoute() {
  const { userId } = Route.useParams();
  return (
    <Suspense fallback={null}>
      <ConversationPage userId={userId} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/conversa/$userId")({ component: PageRoute });
