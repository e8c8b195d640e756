import { createLazyFileRoute, useParams } from "@tanstack/react-router";
import { Suspense } from "react";
import { CommunityPage } from "../app/shellLoaders";

function CommunityRoute() {
  const { id } = Route.useParams();
  // The child route's room id, when one is matched.
  const { roomId } = useParams({ strict: false }) as { roomId?: string };
  return (
    <Suspense fallback={null}>
      <CommunityPage id={id} roomId={roomId} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/comunidade/$id")({ component: CommunityRoute });
