// Keeps the address on /sala/<code> while a code room is open, and leaves it when it closes.
import { useNavigate, useRouterState } from "@tanstack/react-router";
import { useEffect, useRef } from "react";
import { codeRoomCodeStore } from "../lib/activity";
import { useAppStore } from "../lib/appStore";

export function CodeRoomRouteSync() {
  const inRoom = useAppStore((s) => s.inRoom);
  const code = codeRoomCodeStore((s) => s.code);
  const path = useRouterState({ select: (s) => s.location.pathname });
  const navigate = useNavigate();
  const remembered = useRef("/");
  const wasInRoom = useRef(false);

  useEffect(() => {
    const roomPath = /^\/sala\/([^/]+)\/?$/.exec(path);
    if (inRoom && code && path !== `/sala/${code}`) {
      if (!path.startsWith("/sala/")) remembered.current = path;
      void navigate({ to: "/sala/$code", params: { code }, replace: true });
    } else if (!inRoom && roomPath) {
      if (wasInRoom.current) void navigate({ to: remembered.current, replace: true });
      else void navigate({ to: "/", search: { code: decodeURIComponent(roomPath[1]).toUpperCase() }, replace: true });
      remembered.current = "/";
    }
    wasInRoom.current = inRoom;
  }, [inRoom, code, path, navigate]);

  return null;
}
