import { createRootRoute, Outlet } from "@tanstack/react-router";
import { lazy, Suspense } from "react";
import { ProfileSetupDialog } from "../app/accountLoader";
import { CodeRoomRouteSync } from "../app/CodeRoomRouteSync";
import { ChannelSwitchDialog, ReportDialog, ToastView, TrayQuitDialog, UpdateBanner } from "../app/dialogs";
import { FloatingVersionBadge } from "../components/VersionBadge";

const InboxConnector = lazy(async () => ({ default: (await import("../app/inboxConnector")).InboxConnector }));

function RootLayout() {
  return (
    <>
      <CodeRoomRouteSync />
      <FloatingVersionBadge />
      <ToastView />
      <UpdateBanner />
      <TrayQuitDialog />
      <ChannelSwitchDialog />
      <Outlet />
      <ReportDialog />
      <Suspense fallback={null}>
        <ProfileSetupDialog />
      </Suspense>
      <Suspense fallback={null}>
        <InboxConnector />
      </Suspense>
    </>
  );
}

export const Route = createRootRoute({ component: RootLayout });
