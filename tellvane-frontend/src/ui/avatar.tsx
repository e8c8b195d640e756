import { useState } from "react";
import { cn } from "./cn";

export type PresenceStatus = "online" | "offline" | "live" | "away" | "busy" | "invisible";

/** Hue of an id: hash ×31 plus each code point's first UTF-16 unit, unsigned 32-bit, mod 360. */
export function avatarHue(id: string): number {
  let h = 0;
  for (const ch of id) {
    h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  }
  return h % 360;
}

export function avatarInitial(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  if (!trimmed) return "?";
  return String.fromCodePoint(trimmed.codePointAt(0)!).toUpperCase();
}

export function dotSize(size: number): number {
  return Math.min(18, Math.max(8, Math.round(size * 0.34)));
}

const statusFill: Record<PresenceStatus, string> = {
  online: "var(--success)",
  offline: "var(--subtle)",
  live: "var(--live)",
  away: "var(--warning)",
  busy: "var(--destructive)",
  invisible: "var(--subtle)",
};

export interface PresenceDotProps {
  status: PresenceStatus;
  size: number;
  border?: string;
  className?: string;
}

export function PresenceDot({ status, size, border = "var(--background)", className }: PresenceDotProps) {
  return (
    <span
      data-slot="presence-dot"
      data-status={status}
      aria-hidden="true"
      className={cn("relative inline-flex items-center justify-center rounded-full border-2", className)}
      style={{ width: size, height: size, backgroundColor: statusFill[status], borderColor: border }}
    >
      {status === "busy" && <span className="h-[2px] w-1/2 rounded-full" style={{ backgroundColor: "var(--background)" }} />}
      {status === "invisible" && <span className="size-1/3 rounded-full" style={{ backgroundColor: "var(--background)" }} />}
    </span>
  );
}

export interface UserAvatarProps {
  id: string;
  name?: string | null;
  url?: string | null;
  size?: number;
  status?: PresenceStatus;
  live?: boolean;
  /** a success-coloured ring (over the live one) while the person talks */
  speaking?: boolean;
  ringOffset?: string;
  dotBorder?: string;
  className?: string;
}

export function UserAvatar({
  id,
  name,
  url,
  size = 32,
  status,
  live,
  speaking,
  ringOffset = "var(--sidebar)",
  dotBorder,
  className,
}: UserAvatarProps) {
  const [failed, setFailed] = useState<string | null>(null);
  const hue = avatarHue(id);
  const dot = dotSize(size);
  const showImage = !!url && failed !== url;
  return (
    <span
      data-slot="user-avatar"
      data-speaking={speaking ? "" : undefined}
      className={cn("relative inline-flex shrink-0", className)}
      style={{ width: size, height: size }}
    >
      <span
        className="flex size-full items-center justify-center overflow-hidden rounded-full font-semibold"
        style={{
          backgroundColor: `oklch(0.34 0.07 ${hue})`,
          color: `oklch(0.9 0.09 ${hue})`,
          fontSize: Math.max(9, size * 0.44),
          boxShadow: live || speaking ? `0 0 0 2px ${ringOffset}, 0 0 0 4px ${speaking ? "var(--success)" : "var(--live)"}` : undefined,
        }}
      >
        {showImage ? (
          <img src={url!} alt="" className="size-full object-cover" onError={() => setFailed(url!)} />
        ) : (
          <span data-slot="user-avatar-initial">{avatarInitial(name)}</span>
        )}
      </span>
      {status && (
        <PresenceDot
          status={status}
          size={dot}
          border={dotBorder ?? "var(--background)"}
          className="absolute right-0 bottom-0 translate-x-[15%] translate-y-[15%]"
        />
      )}
      {live && (
        <span
          data-slot="user-avatar-live"
          aria-hidden="true"
          className="absolute top-0 right-0 inline-flex translate-x-[15%] -translate-y-[15%] rounded-full border-2"
          style={{ width: dot, height: dot, borderColor: dotBorder ?? "var(--sidebar)" }}
        >
          <span className="absolute inset-0 animate-ping rounded-full bg-live/60 motion-reduce:hidden" />
          <span className="relative size-full rounded-full bg-live" />
        </span>
      )}
    </span>
  );
}
