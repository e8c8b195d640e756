import { createLazyFileRoute, useNavigate } from "@tanstack/react-router";
import { Suspense } from "react";
import type { FriendTab } from "../app/search";
import { FriendsPage } from "../app/shellLoaders";

function FriendsRoute() {
  const { aba } = Route.useSearch();
  const navigate = useNavigate();
  const setTab = (tab: FriendTab) => {
    void navigate({ to: "/amigos", search: tab === "online" ? {} : { aba: tab }, replace: true });
  };
  return (
    <Suspense fallback={null}>
      <FriendsPage tab={aba ?? "online"} setTab={setTab} />
    </Suspense>
  );
}

export const Route = createLazyFileRoute("/amigos")({ component: FriendsRoute });
