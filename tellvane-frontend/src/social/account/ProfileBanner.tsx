// A profile's cover: a diagonal gradient in the person's hue, with the cover image on top.
import { useState, type ComponentProps } from "react";
import { avatarHue, cn } from "../../ui";

// Addresses that failed to load are not tried again while the page lives.
const failedUrls = new Set<string>();

export function bannerGradient(id: string): string {
  const h = avatarHue(id);
  return `linear-gradient(135deg, oklch(0.45 0.1 ${h}), oklch(0.27 0.06 ${(h + 40) % 360}))`;
}

export interface ProfileBannerProps extends Omit<ComponentProps<"div">, "id"> {
  id: string;
  url?: string | null;
}

export function ProfileBanner({ id, url, className, style, children, ...props }: ProfileBannerProps) {
  const [, setFailures] = useState(0);
  const showImage = !!url && !failedUrls.has(url);
  return (
    <div
      data-slot="profile-banner"
      className={cn("relative overflow-hidden", className)}
      style={{ backgroundImage: bannerGradient(id), ...style }}
      {...props}
    >
      {showImage && (
        <img
          src={url}
          alt=""
          draggable={false}
          className="absolute inset-0 size-full object-cover"
          onError={() => {
            failedUrls.add(url);
            setFailures((n) => n + 1);
          }}
        />
      )}
      {children}
    </div>
  );
}
