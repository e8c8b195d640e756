import type { ComponentProps, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "./button";
import { cn } from "./cn";

export function Skeleton({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="skeleton" className={cn("animate-pulse rounded-md bg-card motion-reduce:animate-none", className)} {...props} />;
}

export interface EmptyStateProps extends Omit<ComponentProps<"div">, "title"> {
  icon?: ReactNode;
  title?: ReactNode;
  text?: ReactNode;
}

export function EmptyState({ icon, title, text, children, className, ...props }: EmptyStateProps) {
  return (
    <div data-slot="empty-state" className={cn("flex flex-col items-center gap-2 text-center", className)} {...props}>
      {icon && (
        <div className="mb-1 flex size-12 items-center justify-center rounded-xl bg-card text-muted-foreground [&_svg]:size-6">{icon}</div>
      )}
      {title && <div className="font-semibold">{title}</div>}
      {text && <p className="max-w-[24rem] text-sm text-muted-foreground">{text}</p>}
      {children && <div className="mt-2 flex flex-wrap justify-center gap-2">{children}</div>}
    </div>
  );
}

export interface LoadErrorProps extends ComponentProps<"div"> {
  text: ReactNode;
  onRetry: () => void;
  /** True while the retry is under way: the button waits. */
  retrying?: boolean;
}

/** A list or page that could not be loaded: the reason and Tentar de novo. */
export function LoadError({ text, onRetry, retrying, className, ...props }: LoadErrorProps) {
  const { t } = useTranslation();
  return (
    <div data-slot="load-error" className={cn("flex flex-wrap items-center gap-x-3 gap-y-1.5", className)} {...props}>
      <p role="alert" className="min-w-0 text-meta text-warning">
        {text}
      </p>
      <Button size="xs" variant="secondary" disabled={retrying} onClick={onRetry} data-action="retry-load">
        {t("common.tryAgain")}
      </Button>
    </div>
  );
}

/** The pinging dot of a live broadcast; `onLive` draws it dark, for a live-coloured surface. */
export function LiveDot({ className, onLive = false, ...props }: ComponentProps<"span"> & { onLive?: boolean }) {
  return (
    <span data-slot="live-dot" aria-hidden="true" className={cn("relative inline-flex size-2", className)} {...props}>
      <span
        className={cn(
          "absolute inline-flex size-full animate-ping rounded-full motion-reduce:hidden",
          onLive ? "bg-background/50" : "bg-live/60",
        )}
      />
      <span className={cn("relative inline-flex size-2 rounded-full", onLive ? "bg-background" : "bg-live")} />
    </span>
  );
}
