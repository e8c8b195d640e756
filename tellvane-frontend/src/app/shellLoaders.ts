// Lazy page components of the social interface. The eight pages share one module load.
import { lazy } from "react";

type PagesModule = typeof import("../social/pages");
let pages: Promise<PagesModule> | null = null;
const loadPages = (): Promise<PagesModule> => (pages ??= import("../social/pages"));

function page<K extends keyof PagesModule>(name: K) {
  return lazy(async () => ({ default: (await loadPages())[name] as PagesModule[K] }));
}

export const LoggedInHome = page("LoggedInHome");
export const HomeLanding = page("HomeLanding");
export const CommunityPage = page("CommunityPage");
export const ExplorePage = page("ExplorePage");
export const InvitePage = page("InvitePage");
export const FriendsPage = page("FriendsPage");
export const ConversationPage = page("ConversationPage");
export const GroupPage = page("GroupPage");
export const CodeRoomsPage = page("CodeRoomsPage");
