import { useState } from "react";
import { avatarHue, cn } from "../../ui";
import type { Community } from "../api/model";

/** The community's cover image, else a block in the colour of its id. */
export function CommunityBanner({ community, className }: { community: Pick<Community, "id" | "bannerUrl">; className?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const url = community.bannerUrl;
  return (
    <div
      data-slot="community-banner"
      className={cn("overflow-hidden", className)}
      style={{ backgroundColor: `oklch(0.3 0.05 ${avatarHue(community.id)})` }}
    >
      {url && failed !== url && <img src={url} alt="" className="size-full object-cover" onError={() => setFailed(url)} />}
    </div>
  );
}
