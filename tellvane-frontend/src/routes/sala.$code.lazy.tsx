import { createLazyFileRoute } from "@tanstack/react-router";
import { RoomScreen } from "../media/room/RoomScreen";

export const Route = createLazyFileRoute("/sala/$code")({ component: RoomScreen });
