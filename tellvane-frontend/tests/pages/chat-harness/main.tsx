// Chat harness: the chat panel of the room named in the address (until the room page shows it),
// or the composer alone with its own send action, over the real room connection and social data
// layer against the stand-in backend.
//
//   ?room=r1                         the panel of room r1, opened as the signed-in user
//   ?room=r1&active=0                the panel while off screen
//   ?room=r1&panel=r2                room r1 open, the panel of room r2 shown
//   ?compose=ok|fail|hold&people=[...] the composer with onSend (resolving, rejecting, never settling)
import "./sources.css";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { LucideProvider } from "lucide-react";
import { lazy, StrictMode, Suspense, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { ToastView } from "../../../src/app/dialogs";
import { ChatComposer, ChatPanel } from "../../../src/chat";
import { recentEmojiStore } from "../../../src/emoji";
import { initI18n } from "../../../src/i18n";
import { useMe } from "../../../src/lib/api";
import * as room from "../../../src/room";
import type { UserRef } from "../../../src/social/api/model";
import { TooltipProvider } from "../../../src/ui";

const InboxConnector = lazy(async () => ({ default: (await import("../../../src/app/inboxConnector")).InboxConnector }));

await initI18n();

const params = new URLSearchParams(location.search);
const roomId = params.get("room");
const compose = params.get("compose");
const people = JSON.parse(params.get("people") ?? "null") as UserRef[] | null;
const sent: string[] = [];

const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 30_000, retry: false, refetchOnWindowFocus: false } },
});

function RoomChat({ id }: { id: string }) {
  const me = useMe();
  const signedIn = !!me.data;
  useEffect(() => {
    if (!signedIn) return;
    room.openRoom(id);
    return () => room.closeRoom();
  }, [id, signedIn]);
  return (
    <main className="flex h-screen flex-col bg-sidebar">
      <ChatPanel
        roomId={params.get("panel") ?? id}
        active={params.get("active") !== "0"}
        readOnlyText={params.get("readOnlyText") ?? undefined}
      />
    </main>
  );
}

function ComposerAlone() {
  const onSend = (text: string) => {
    sent.push(text);
    if (compose === "fail") return Promise.reject(new Error("no room"));
    if (compose === "hold") return new Promise<void>(() => {});
    return Promise.resolve();
  };
  return (
    <main className="flex h-screen flex-col justify-end bg-sidebar p-3">
      <ChatComposer onSend={onSend} people={people ?? undefined} />
    </main>
  );
}

(window as unknown as Record<string, unknown>).__tvTest = { queryClient, room, recentEmojiStore, sent };

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <LucideProvider strokeWidth={1.75}>
        <TooltipProvider>
          <ToastView />
          {roomId ? <RoomChat id={roomId} /> : compose ? <ComposerAlone /> : null}
          <Suspense fallback={null}>
            <InboxConnector />
          </Suspense>
        </TooltipProvider>
      </LucideProvider>
    </QueryClientProvider>
  </StrictMode>,
);
