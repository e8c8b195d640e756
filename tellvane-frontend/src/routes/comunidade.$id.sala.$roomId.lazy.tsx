import { createLazyFileRoute } from "@tanstack/react-router";

// The community page draws the room itself.
export const Route = createLazyFileRoute("/comunidade/$id/sala/$roomId")({ component: () => null });
