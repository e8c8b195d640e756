// The page-hide hooks: handlers that close media, channels and sockets when the page goes away,
// and before it quits on a tray request.
import { callEach } from "./listeners";

const pageHideHandlers: Array<() => void> = [];
let pageHidden = false;

export function onPageHide(handler: () => void): void {
  pageHideHandlers.push(handler);
}

export function runPageHideHandlers(): void {
  if (pageHidden) return;
  pageHidden = true;
  callEach(pageHideHandlers);
}

export function isPageHidden(): boolean {
  return pageHidden;
}

if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => runPageHideHandlers());
  window.addEventListener("pageshow", (event) => {
    if ((event as PageTransitionEvent).persisted) pageHidden = false;
  });
}
