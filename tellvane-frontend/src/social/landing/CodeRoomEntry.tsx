// The quick code-room box: a display name, "create", and "join" with a code. Six letters or
// digits are a code room; eight characters are a guest code of a community broadcast.
import { useNavigate } from "@tanstack/react-router";
import { TriangleAlertIcon } from "lucide-react";
import { useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { i18nMessage, translateMessage } from "../../i18n";
import { createCodeRoom, isCodeRoomCodeFormat, joinCodeRoom } from "../../media/codeRoom/codeRoom";
import { setAppStatus, useAppStore } from "../../lib/appStore";
import { canShareScreen } from "../../media/broadcast/broadcast";
import { Button, FormField, Input } from "../../ui";

export const NAME_KEY = "tellvane-name";
const NAME_MAX = 20;
const CODE_MAX = 8;
const GUEST_CODE_LENGTH = 8;

/** The code as it is kept while typing: upper case, cut to 8 after upper-casing ("ß" becomes "SS"). */
export const typedCode = (text: string): string => text.toUpperCase().slice(0, CODE_MAX);

export type CodeChoice = { kind: "guest"; code: string } | { kind: "codeRoom"; code: string } | { kind: "invalid" };

/** What a join with this code does: the guest page, the code room, or nothing but the length message. */
export function codeChoice(text: string): CodeChoice {
  const code = text.trim().toUpperCase();
  if (code.length === GUEST_CODE_LENGTH) return { kind: "guest", code };
  if (isCodeRoomCodeFormat(code)) return { kind: "codeRoom", code };
  return { kind: "invalid" };
}

function storedName(): string {
  try {
    return localStorage.getItem(NAME_KEY) ?? "";
  } catch {
    return "";
  }
}

export interface CodeRoomEntryProps {
  initialCode?: string;
  defaultName?: string;
  emphasis?: "primary" | "secondary";
}

export function CodeRoomEntry({ initialCode, defaultName, emphasis }: CodeRoomEntryProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const status = useAppStore((s) => s.status);
  const [name, setName] = useState(() => (storedName() || defaultName || "").slice(0, NAME_MAX));
  const [code, setCode] = useState(() => typedCode(initialCode ?? ""));

  /** The trimmed name, saved for the next visit; null (and the message) when empty. */
  const checkedName = (): string | null => {
    const trimmed = name.trim();
    if (!trimmed) {
      setAppStatus(i18nMessage("codeRooms.nameRequired"));
      return null;
    }
    try {
      localStorage.setItem(NAME_KEY, trimmed);
    } catch {
      // not kept for the next visit
    }
    return trimmed;
  };

  const create = () => {
    const who = checkedName();
    if (who !== null) createCodeRoom(who);
  };

  const join = () => {
    const who = checkedName();
    if (who === null) return;
    const choice = codeChoice(code);
    if (choice.kind === "invalid") {
      setAppStatus(i18nMessage("guest.codeLength"));
      return;
    }
    if (choice.kind === "guest") {
      setAppStatus(null);
      void navigate({ to: "/convidado/$code", params: { code: choice.code } });
      return;
    }
    joinCodeRoom(who, choice.code);
  };

  const onEnter = (action: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      action();
    }
  };

  return (
    <div data-slot="code-room-entry" className="flex flex-col gap-3">
      <FormField label={t("codeRooms.nameLabel")} className="mb-0">
        <Input
          name="display-name"
          value={name}
          maxLength={NAME_MAX}
          placeholder={t("codeRooms.namePlaceholder")}
          autoComplete="nickname"
          onChange={(e) => setName(e.target.value)}
          onKeyDown={onEnter(create)}
        />
      </FormField>
      <Button type="button" variant={emphasis === "secondary" ? "secondary" : "default"} onClick={create} data-action="create-code-room">
        {t("codeRooms.create")}
      </Button>
      {!canShareScreen() && (
        <p className="flex gap-2 rounded-lg bg-warning/10 p-2.5 text-meta text-warning">
          <TriangleAlertIcon className="mt-0.5 size-4 shrink-0" />
          <span>
            {t("broadcast.unavailable")} {t("codeRooms.watchOnly")}
          </span>
        </p>
      )}
      <div className="flex items-center gap-3 text-caption text-muted-foreground" aria-hidden="true">
        <span className="h-px flex-1 bg-border" />
        {t("codeRooms.haveCode")}
        <span className="h-px flex-1 bg-border" />
      </div>
      <div className="flex gap-2">
        <Input
          name="room-code"
          value={code}
          maxLength={CODE_MAX}
          placeholder={t("codeRooms.codePlaceholder")}
          aria-label={t("codeRooms.codePlaceholder")}
          autoComplete="off"
          autoCapitalize="characters"
          spellCheck={false}
          className="min-w-0 flex-1 text-center font-mono tracking-[0.3em] uppercase placeholder:tracking-[0.2em]"
          onChange={(e) => setCode(typedCode(e.target.value))}
          onKeyDown={onEnter(join)}
        />
        <Button type="button" variant="secondary" onClick={join} data-action="join-code-room">
          {t("codeRooms.join")}
        </Button>
      </div>
      {status && (
        <p role="status" data-slot="app-status" className="text-meta text-soft">
          {translateMessage(status)}
        </p>
      )}
    </div>
  );
}
