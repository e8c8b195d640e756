// Entry module: start-up, language, server-state cache, router, deep links, render tree.
import "./styles.css";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createRouter, RouterProvider } from "@tanstack/react-router";
import { LucideProvider } from "lucide-react";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { takePendingInvite } from "./app/channelSwitch";
import { searchOptions } from "./app/search";
import { subscribeSoundCueRules } from "./app/soundCueRules";
import { handleDeepLinkWith, rewriteLegacyConfirmationLink, startApp } from "./app/startup";
import { initI18n } from "./i18n";
import { writeLog } from "./lib/log";
import { desktopPlatform } from "./lib/platform";
import { installRoomMedia } from "./media/roomMedia/install";
// Loaded for their effects: page-wide hooks of the room sockets, the taskbar badge.
import "./notifications/badge";
import "./room/socket";
import { routeTree } from "./routeTree.gen";
import { TooltipProvider } from "./ui";

export { routeTree };

subscribeSoundCueRules();
startApp();
installRoomMedia();
await initI18n();

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { staleTime: 30_000, retry: 1, retryOnMount: false, refetchOnWindowFocus: false },
  },
});

rewriteLegacyConfirmationLink();

export const router = createRouter({ routeTree, ...searchOptions });

declare module "@tanstack/react-router" {
  interface Register {
    router: typeof router;
  }
}

const openInvite = (code: string) => void router.navigate({ to: "/convite/$code", params: { code } });

export function handleDeepLink(url: string): void {
  handleDeepLinkWith(url, { navigateToInvite: openInvite });
}

desktopPlatform.onOpenUrl(handleDeepLink);

const pendingInvite = takePendingInvite();
if (pendingInvite) {
  writeLog("info", "Abrindo o convite que pediu a troca de canal");
  openInvite(pendingInvite);
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <LucideProvider strokeWidth={1.75}>
        <TooltipProvider>
          <RouterProvider router={router} />
        </TooltipProvider>
      </LucideProvider>
    </QueryClientProvider>
  </StrictMode>,
);
