import { createRootRoute, Outlet } from "@tanstack/react-router";
import { FloatingVersionBadge } from "../components/VersionBadge";

function RootLayout() {
  return (
    <>
      <FloatingVersionBadge />
      <Outlet />
    </>
  );
}

export const Route = createRootRoute({ component: RootLayout });
