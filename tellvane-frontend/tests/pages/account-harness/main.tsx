// The account components on a page of their own (as the landing page's card holds them),
// with the real API client, caches and root dialogs, for page tests against the stand-in.
import "./sources.css";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createRootRoute, createRoute, createRouter, Outlet, RouterProvider } from "@tanstack/react-router";
import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { AccountSection, ProfileSetupDialog } from "../../../src/app/accountLoader";
import { ToastView } from "../../../src/app/dialogs";
import { initI18n } from "../../../src/i18n";
import * as api from "../../../src/lib/api";
import { mediaPlaceStore } from "../../../src/media/place/place";
import { Skeleton, TooltipProvider } from "../../../src/ui";

await initI18n();

const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 30_000, retry: 1, retryOnMount: false, refetchOnWindowFocus: false } },
});

function Loading() {
  return (
    <div className="flex flex-col gap-3">
      {[0, 1, 2, 3].map((i) => (
        <Skeleton key={i} className="h-9" />
      ))}
    </div>
  );
}

const root = createRootRoute({
  component: () => (
    <>
      <ToastView />
      <Outlet />
      <Suspense fallback={null}>
        <ProfileSetupDialog />
      </Suspense>
    </>
  ),
});
const home = createRoute({
  getParentRoute: () => root,
  path: "/",
  component: () => (
    <main className="mx-auto flex min-h-screen w-full max-w-[400px] flex-col justify-center px-4 py-8">
      <div data-slot="account-card" className="rounded-2xl border bg-card p-5">
        <Suspense fallback={<Loading />}>
          <AccountSection />
        </Suspense>
      </div>
    </main>
  ),
});
const community = createRoute({
  getParentRoute: () => root,
  path: "/comunidade/$id",
  component: function Community() {
    const { id } = community.useParams();
    return <p data-page="community">{id}</p>;
  },
});
const router = createRouter({ routeTree: root.addChildren([home, community]) });

(window as unknown as Record<string, unknown>).__tvTest = {
  api,
  queryClient,
  router,
  mediaPlaceStore,
};

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <RouterProvider router={router} />
      </TooltipProvider>
    </QueryClientProvider>
  </StrictMode>,
);
