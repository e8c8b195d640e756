import { createLazyFileRoute } from "@tanstack/react-router";
import { CodeRoomScreen } from "../media/CodeRoomScreen";

export const Route = createLazyFileRoute("/sala/$code")({ component: CodeRoomScreen });
