// The guest's entry: a name, the human check and the join; after a join the guest's room.
import { Link } from "@tanstack/react-router";
import { EyeIcon } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { ShowLanguageMenu } from "@/components/LanguageMenu";
import { errorText, isGuestCodeFormat, useMe, type Me } from "@/lib/api";
import { createTurnstileWidget, type TurnstileHandle } from "@/lib/turnstile";
import type { JoinAnswer } from "@/room";
import { NAME_KEY } from "@/social/landing/CodeRoomEntry";
import { Button, buttonVariants, cn, FormError, FormField, Input } from "@/ui";
import { GuestRoomView } from "./GuestRoomView";
import { cutGuestName, GUEST_NAME_MAX, joinAsGuest } from "./join";

function storedName(): string {
  try {
    return cutGuestName(localStorage.getItem(NAME_KEY) ?? "");
  } catch {
    return "";
  }
}

/** The signed-in user's name, or null when nobody is signed in. */
const accountName = (me: Me | null | undefined): string | null => (me ? cutGuestName(me.displayName || me.username || "") : null);

export function GuestEntryForm({ code }: { code: string }) {
  const { t } = useTranslation();
  const me = useMe().data;
  const signedInName = accountName(me);
  const [name, setName] = useState(storedName);
  const [entry, setEntry] = useState<JoinAnswer | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [generation, setGeneration] = useState(0);
  const holder = useRef<HTMLDivElement | null>(null);
  const widget = useRef<TurnstileHandle | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The human check lives while there is no entry; each failed join draws a new one.
  const waiting = entry === null;
  useEffect(() => {
    if (!waiting || !holder.current) return;
    const handle = createTurnstileWidget("guest", holder.current);
    widget.current = handle;
    return () => {
      handle.remove();
      if (widget.current === handle) widget.current = null;
    };
  }, [waiting, generation]);

  const joinName = signedInName ?? name.trim();
  const canJoin = !busy && (signedInName !== null || joinName !== "");

  const join = async () => {
    if (!canJoin) return;
    if (!isGuestCodeFormat(code)) {
      setError(t("errors.codes.guest_code_invalid"));
      return;
    }
    setBusy(true);
    setError("");
    const handle = widget.current;
    try {
      const answer = await joinAsGuest(code, joinName, () => handle?.getToken() ?? Promise.resolve(null));
      if (alive.current) setEntry(answer);
    } catch (failure) {
      if (!alive.current) return;
      setError(errorText(failure));
      setGeneration((n) => n + 1);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (entry) return <GuestRoomView code={code} entry={entry} />;

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void join();
  };

  return (
    <main data-page="guest" data-face="entry" data-code={code} className="flex min-h-screen items-center justify-center px-5 py-10">
      <ShowLanguageMenu />
      <section data-slot="guest-card" className="w-full max-w-[448px] rounded-2xl border bg-card p-6 shadow-lg">
        <div className="mb-4 flex size-11 items-center justify-center rounded-xl bg-primary/15 text-primary [&_svg]:size-5">
          <EyeIcon />
        </div>
        <h1 className="text-heading font-semibold tracking-tight">{t("guest.title")}</h1>
        <p className="mt-1.5 text-body text-soft">{t("guest.hint")}</p>
        <p
          data-slot="guest-code"
          className="mt-4 mb-5 rounded-lg bg-background px-3 py-2 text-center font-mono text-title font-bold tracking-[0.3em] select-all"
        >
          {code}
        </p>
        <FormField label={t("guest.name")} className="mb-3">
          <Input
            name="name"
            autoComplete="nickname"
            maxLength={GUEST_NAME_MAX}
            value={signedInName ?? name}
            disabled={signedInName !== null || busy}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={onKeyDown}
            autoFocus={signedInName === null}
          />
        </FormField>
        <div ref={holder} data-slot="guest-check" />
        <FormError text={error} className="mb-3" />
        <div className="flex flex-wrap items-center gap-2">
          <Button onClick={() => void join()} disabled={!canJoin} data-action="join" className="min-w-40">
            {t(busy ? "common.wait" : "guest.join")}
          </Button>
          <Link to="/" className={cn(buttonVariants({ variant: "ghost" }), "text-muted-foreground")}>
            {t("guest.home")}
          </Link>
        </div>
      </section>
    </main>
  );
}
