// Completeness of the message catalogs: every language holds the same keys as pt-BR, with the
// same placeholders and inline tags, and exactly the plural forms its plural rules select.
import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import i18next from "i18next";

const LOCALES_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "locales");
const LANGUAGES = ["pt-BR", "en", "es", "ja", "ru", "zh-CN"] as const;
const DEFAULT = "pt-BR";
const PLURAL_SUFFIX = /^(.*)_(zero|one|two|few|many|other)$/;

// Every key the page looks up, by top-level group (nested paths joined with ".").
const EXPECTED_KEYS: Record<string, string> = {
  common:
    "close copy copied gotIt send save tryAgain cancel saving sending back backHome" +
    " somethingWrong create open deleting remove add wait loading loadMore more",
  report: "button placeholder roomLogs appLog account sending sent failed",
  home:
    "title subtitle features.communities features.communitiesHint features.friends" + " features.friendsHint features.p2p features.p2pHint",
  codeRooms: "title hint loggedHint nameLabel namePlaceholder nameRequired create watchOnly haveCode" + " codePlaceholder codeLength join",
  room:
    "label toggleList leave inRoom me host someone reportLogsSent status.creating" +
    " status.connectingServer status.connectingRoom status.ended status.relayUnavailable" +
    " status.unexpected status.errors.notFound status.errors.rateLimited status.errors.network" +
    " status.errors.serverError",
  broadcast: "start stop switchSource live reconnecting unavailableTitle unavailable keepWatching" + " shareScreen liveShort",
  desktopApp: "title tagline unavailable unavailableHint noticeTitle notice dontShowAgain continueWeb" + " download",
  watch:
    "watch watching connecting reconnecting p2pBlocked lost retry echoMuted echoUnmuted" +
    " noneSelected noneSelectedHint mute unmute volume pip pipButton fullscreen exitFullscreen" +
    " stop watchPerson stopPerson rotate tapToClose spotlight grid layout spotlightOn",
  settings:
    "title bitrate bitrateWeak bitrateDefault bitrateGood resolution res720 res1080 res1080p60" +
    " excludeAudio excludeNone roomSounds hintBitrate hintResolution hintExcludeLive" +
    " hintExcludeOwn",
  ipv6: "missing howTo step1 step2 step3 step4 step5",
  errors:
    "unknown unknownCode codes.voice_unavailable codes.voice_failed codes.network" +
    " codes.client_throttled codes.invalid_request codes.invalid_credentials" +
    " codes.email_not_confirmed codes.weak_password codes.same_password codes.invalid_password" +
    " codes.invalid_token codes.owner_must_transfer codes.owner_always_can codes.already_owner" +
    " codes.forbidden codes.insufficient_role codes.cannot_act_on_self codes.banned" +
    " codes.not_found codes.invalid_email codes.username_taken codes.username_change_too_soon" +
    " codes.unauthenticated codes.payload_too_large codes.invalid_image" +
    " codes.unsupported_media_type codes.rate_limited codes.already_friends" +
    " codes.already_requested codes.user_blocked codes.cannot_add_self codes.cannot_block_self" +
    " codes.unavailable codes.guest_ended codes.guest_code_invalid codes.guests_disabled" +
    " codes.guest_limit_reached codes.broadcast_not_found codes.challenge_failed" +
    " codes.chat_muted",
  fields: "usernameRule maxLength communityNameRequired roomNameRequired nameInvalid" + " descriptionInvalid",
  users: "deleted",
  groups:
    "onlyYou openFailed notFound notFoundHint people leftTitle leftText options rename" +
    " addFriend leave renameTitle addTitle leaveTitle nameEmptyHint addHint allIn leaveHint new" +
    " pickOne nameOptional noNameHint friendsCount noFriends create errors.not_friends" +
    " errors.group_full errors.already_in",
  account:
    "loadFailed myAccount connectedAs logout logoutTitle logoutHint logoutMediaHint login" +
    " loggingIn signup creating forgot identifier identifierRequired email password" +
    " passwordRequired showPassword hidePassword capsLock confirmPassword passwordsDiffer" +
    " signupSent forgotHint forgotSent sendLink completeProfile profileHint username" +
    " usernamePlaceholder displayNameOptional usernameHint usernameChangeHint usePhoto" +
    " changePhoto removePhoto usernameLockedUntil usernameChangeable delete" +
    " deletePasswordRequired deleted ownsCommunities deleteHint deleting deleteConfirm",
  profile:
    "open edit copyUsername copied copyFailed changeStatus addCover changeCover removeCover" +
    " useCover sectionProfile sectionAccount dangerZone deleteSummary",
  presence: "available away busy busyHint busyToast invisible invisibleHint",
  person: "open viewProfile addFriend requestSent cancelRequest noUsernameHint watch stopWatching",
  image: "openFailed prepareFailed cropHint",
  resetPassword: "title new newRequired confirm save incomplete done linkSpent tooShort",
  emailConfirm:
    "title confirming confirmed confirmedLogin confirmedNoEmail changed changedNoEmail pending" +
    " invalid invalidHint invalidChangeHint incomplete failed retry resend resent goHome" +
    " loggedIn",
  shell:
    "home unreadTotal codeRooms yourCommunities trash deletedCommunities communitiesFailed" +
    " noCommunities goTo hideSidebar showSidebar resizeSidebar",
  community:
    "create members public private privateInviteOnly youOwn roomsForMembers notFound" +
    " notFoundHint loadFailed notMember name descriptionOptional whoCanJoin whoCanJoinHint" +
    " visibilityPrivate visibilityPublic join settingsShort settings leave useIcon useBanner" +
    " changeIcon removeIcon changeBanner addBanner removeBanner delete deleteShort" +
    " deleteZoneHint deleteNameMismatch deleted deleteHint deleteTypeName options invite",
  explore: "title short hint placeholder minLength none suggestions noSuggestions",
  rooms:
    "title new newMessages mentions restricted settings restrictedHint visibilityPublic" +
    " visibilityRestricted deleteConfirm delete ownerAlways nobodyAdded pickMember noMemberToAdd" +
    " backToCommunity goneNoAccess revokedTitle revokedText goneDeleted notFound retryIn offline" +
    " profileIncomplete enterFailed retryNow leave alreadyBroadcastingIn broadcastingIn" +
    " webWatchersNotice outOfRoom peopleIn liveCount",
  notifications:
    "mutedRoom until untilTurnedOn untilTurnedOff untilITurnOn untilITurnOff forHours" +
    " mutedUntil unmute roomMuted communityMuted mute wholeCommunityMuted mutedHint" +
    " communityMutedShort muteCommunity title soundOn soundOff roomSoundsOn roomSoundsOff" +
    " browserBlocked browserOn browserOff browserOffShort unmutedToast.room unmutedToast.group" +
    " unmutedToast.direct unmutedToast.community mutedToast.room mutedToast.group" +
    " mutedToast.direct mutedToast.community",
  members:
    "title transferConfirm removeConfirm transferred transfer markCreators loadFailed you owner" +
    " canCreateRooms createsRooms filter filterLabel noMatch showing ownerCantLeave left" +
    " leaveConfirm leavePublic leavePrivate leaving leaveShort role.owner role.admin" +
    " role.moderator role.member role.guest roleGuide.title roleGuide.short roleGuide.intro" +
    " roleGuide.owner roleGuide.admin roleGuide.moderator roleGuide.member roleGuide.guest" +
    " roleGuide.hierarchy",
  invites:
    "title tabCommunity tabBroadcast someoneLive usedUnlimited usedOf validUntil neverExpires" +
    " copyFailed hint uses noLimit usesCount validity noExpiry days create loadFailed none" +
    " active revoke invalid invalidHint openFailed invitedTo loginToAccept openInApp" +
    " otherChannelStaging downloadApp continueInBrowser goHome",
  trash: "rooms roomsHint loadFailed daysLeft restoring restore noRooms noCommunities",
  dock: "broadcastingIn backToRoom watching stop backTo drag resize",
  chat:
    "notSent today yesterday start empty emptyReadOnly newMessages discard readOnly placeholder waiting title" +
    " expand collapse pin unpin resize jumpNew enterHint delete deleteConfirm deleted" +
    " deletedByModerator mutedUntil errors.empty_message errors.message_too_long" +
    " errors.rate_limited errors.read_only errors.chat_muted errors.not_connected" +
    " errors.not_confirmed errors.invalid_emoji errors.too_many_reactions" +
    " errors.message_archived mention.suggestions mention.everyone emoji.open emoji.search" +
    " emoji.loading emoji.empty emoji.recent emoji.skinTone emoji.suggestions reactions.add" +
    " reactions.remove reactions.failed reactions.you reactions.people reactions.andMore",
  conversation: "goToFriends openFailed tryLater notFound notFoundHint with readOnly unavailable" + " startFailed start",
  friends:
    "title pendingRequests conversations conversationsFailed noConversations" +
    " readOnlyConversation readOnlyShort unread unreadMuted online offline away busy" +
    " broadcasting broadcastingInCommunity broadcastingInDirect broadcastingInNamedGroup" +
    " broadcastingInGroup blockTitle unfriendTitle blockHint unfriendHint block unfriend" +
    " loadFailed allFriends none noneOnline message more requestsFailed noRequests received" +
    " receivedAt nowFriends accept decline sent sentAt blockedFailed noBlocked unblock" +
    " crossAccepted requestSent addHint sendRequest tabs.online tabs.all tabs.pending" +
    " tabs.blocked addErrors.not_found addErrors.rate_limited",
  notifier: "mentioned inGroup aGroup friendRequest",
  language: "label",
  channel:
    "label stable beta switchTitle switchToBeta switchToStable switchAndRestart inviteTitle" +
    " inviteToBeta inviteToStable openOnBeta openOnStable otherAccount endsRoom failed",
  stage: "empty emptyHint liveHere youAreLive",
  shortcuts: "title switcher sidebar rooms chat fullscreen mute help codeRoomList",
  viewers: "joined left",
  update:
    "downloading ready update installing whatsNew notesTitle confirmTitle confirmBody" + " confirmUpdate installFailed failed downloadSite",
  voice:
    "join joining leave mute unmute inVoice muted talking micUnavailable dock volume volumeOf" +
    " settings.title settings.open settings.intro settings.mic settings.output" +
    " settings.systemDefault settings.unnamed settings.noiseLabel settings.echoLabel" +
    " settings.hintCombination settings.hintDownload settings.hintDownloadLight settings.hintMissing" +
    " settings.unavailable settings.missingFallback settings.hintNative settings.monitor" +
    " settings.level settings.opening settings.inUse settings.fellBack settings.latency" +
    " settings.ms settings.load settings.loadValue settings.overloaded settings.nativeDevices" +
    " settings.nativeFrame settings.nativeFrameValue settings.echoDelay" +
    " settings.windowsReference settings.yes settings.no settings.noise.browser" +
    " settings.noise.rnnoise settings.noise.gtcrn settings.noise.deepfilternet" +
    " settings.noise.native settings.noise.off settings.echo.browser settings.echo.native" +
    " settings.echo.windows settings.echo.off",
  tray: "open quit confirmTitle confirmBody confirmQuit hintTitle hintBody",
  moderation:
    "memberActions changeRole disallowRooms mute unmute ban banConfirm reason duration" +
    " permanent bans unban noBans by log noEntries confirm endBroadcast endBroadcastConfirm" +
    " broadcastEnded transferConfirm durations.5 durations.60 durations.1440 durations.10080" +
    " actions.role_changed actions.member_removed actions.banned actions.unbanned" +
    " actions.chat_muted actions.chat_unmuted actions.message_deleted actions.broadcast_ended" +
    " actions.guest_invite_created actions.guest_invite_revoked actions.guest_removed" +
    " actions.settings_changed actions.room_permission_changed",
  guest:
    "allow allowHint invite inviteHint maxUses create refresh used remove removeConfirm title" +
    " name join hint ended endedHint home people codeLength revokeAlso whichBroadcast yours" +
    " inRoom createAndCopy codes until copyLink linkCopied noBroadcast noBroadcastHint",
};

// Keys that take a count and so exist once per plural form.
const PLURAL_KEYS = [
  "broadcast.live",
  "fields.maxLength",
  "groups.people",
  "community.members",
  "rooms.mentions",
  "rooms.retryIn",
  "rooms.webWatchersNotice",
  "rooms.peopleIn",
  "rooms.liveCount",
  "notifications.forHours",
  "members.showing",
  "invites.usedUnlimited",
  "invites.usedOf",
  "invites.usesCount",
  "invites.days",
  "trash.daysLeft",
  "dock.watching",
  "chat.reactions.people",
  "chat.reactions.andMore",
  "chat.jumpNew",
  "guest.used",
];
// pt-BR puts 0 in "one", so these read as plurals for 0 through their own form.
const PT_ZERO_KEYS = ["community.members", "members.showing", "invites.usedUnlimited"];
// Forms that may leave their count out: their category holds no whole number but 0 and 1, and
// the page never passes 0 (trash days are at least 1), so the text can name the one day.
const COUNTLESS_FORMS: Record<string, string[]> = { "pt-BR": ["trash.daysLeft_one"] };
const countless = (lang: string, path: string) => (COUNTLESS_FORMS[lang] ?? []).includes(path);
/** The form a key's other forms are compared with: `other` when the key is plural. */
const referenceForm = (list: Leaf[]) => list.find((l) => l.form === "other") ?? list[0];

type Tree = { [key: string]: string | Tree };
type Leaf = { path: string; base: string; form: string | null; text: string };

function loadCatalog(lang: string): Tree {
  return JSON.parse(readFileSync(join(LOCALES_DIR, `${lang}.json`), "utf8")) as Tree;
}

function leaves(tree: Tree, prefix = ""): Leaf[] {
  const out: Leaf[] = [];
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "object" && value !== null) {
      out.push(...leaves(value, path));
      continue;
    }
    const m = PLURAL_SUFFIX.exec(key);
    const base = m ? (prefix ? `${prefix}.${m[1]}` : m[1]) : path;
    out.push({ path, base, form: m ? m[2] : null, text: value as string });
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}]*?)\s*\}\}/g)].map((m) => m[1]).sort();
}

function tags(text: string): string[] {
  return [...text.matchAll(/<\/?[a-zA-Z][^>]*>/g)].map((m) => m[0]).sort();
}

// Tags must be <b> or <link>, properly paired and not interleaved.
function tagsWellFormed(text: string): boolean {
  const stack: string[] = [];
  for (const m of text.matchAll(/<(\/?)([a-zA-Z][^>]*)>/g)) {
    const name = m[2];
    if (name !== "b" && name !== "link") return false;
    if (m[1]) {
      if (stack.pop() !== name) return false;
    } else stack.push(name);
  }
  return stack.length === 0;
}

function pluralCategories(lang: string): string[] {
  return [...new Intl.PluralRules(lang).resolvedOptions().pluralCategories].sort();
}

const catalogs = Object.fromEntries(LANGUAGES.map((l) => [l, loadCatalog(l)])) as Record<string, Tree>;
const leavesOf = Object.fromEntries(LANGUAGES.map((l) => [l, leaves(catalogs[l])])) as Record<string, Leaf[]>;

function byBase(lang: string): Map<string, Leaf[]> {
  const map = new Map<string, Leaf[]>();
  for (const leaf of leavesOf[lang]) {
    const list = map.get(leaf.base) ?? [];
    list.push(leaf);
    map.set(leaf.base, list);
  }
  return map;
}

const expectedKeys = Object.entries(EXPECTED_KEYS).flatMap(([group, list]) => list.split(" ").map((k) => `${group}.${k}`));

describe("message catalogs", () => {
  it("ships one catalog per supported language and nothing else", () => {
    const files = readdirSync(LOCALES_DIR)
      .filter((f) => f.endsWith(".json"))
      .sort();
    expect(files).toEqual(LANGUAGES.map((l) => `${l}.json`).sort());
  });

  it("pt-BR holds exactly the expected keys", () => {
    expect(Object.keys(EXPECTED_KEYS)).toHaveLength(44);
    expect(new Set(expectedKeys).size).toBe(811);
    const bases = [...byBase(DEFAULT).keys()].sort();
    expect(bases).toEqual([...expectedKeys].sort());
    const plural = [...byBase(DEFAULT)].filter(([, l]) => l.some((x) => x.form)).map(([k]) => k);
    expect(plural.sort()).toEqual([...PLURAL_KEYS].sort());
  });

  it.each(LANGUAGES)("%s has every leaf as a non-empty text", (lang) => {
    const bad = leavesOf[lang].filter((l) => typeof l.text !== "string" || l.text.trim() === "");
    expect(bad.map((l) => l.path)).toEqual([]);
  });

  it.each(LANGUAGES.filter((l) => l !== DEFAULT))("%s has the same keys as pt-BR", (lang) => {
    const mine = byBase(lang);
    const ref = byBase(DEFAULT);
    expect([...mine.keys()].sort()).toEqual([...ref.keys()].sort());
    // A key is plural in every language or in none.
    const pluralIn = (m: Map<string, Leaf[]>) =>
      [...m]
        .filter(([, l]) => l.some((x) => x.form))
        .map(([k]) => k)
        .sort();
    expect(pluralIn(mine)).toEqual(pluralIn(ref));
  });

  it.each(LANGUAGES)("%s has exactly the plural forms its plural rules need", (lang) => {
    const cats = pluralCategories(lang);
    const problems: string[] = [];
    for (const [base, list] of byBase(lang)) {
      if (!list.some((l) => l.form)) continue;
      if (list.some((l) => !l.form)) problems.push(`${base}: plural and plain forms mixed`);
      const forms = list
        .map((l) => l.form)
        .filter((f) => f !== "zero")
        .sort();
      if (JSON.stringify(forms) !== JSON.stringify(cats)) problems.push(`${base}: ${forms} != ${cats}`);
    }
    expect(problems).toEqual([]);
  });

  it("only the pt-BR counts that read as plural at 0 carry a zero form", () => {
    for (const lang of LANGUAGES) {
      const zero = leavesOf[lang]
        .filter((l) => l.form === "zero")
        .map((l) => l.base)
        .sort();
      expect(zero, lang).toEqual(lang === DEFAULT ? [...PT_ZERO_KEYS].sort() : []);
    }
  });

  it.each(LANGUAGES)("%s: every plural form of a key has the same placeholders and tags", (lang) => {
    const problems: string[] = [];
    for (const [base, list] of byBase(lang)) {
      const ref = referenceForm(list);
      const p0 = JSON.stringify(placeholders(ref.text));
      const t0 = JSON.stringify(tags(ref.text));
      for (const l of list) {
        if (!countless(lang, l.path) && JSON.stringify(placeholders(l.text)) !== p0) problems.push(`${l.path} placeholders`);
        if (JSON.stringify(tags(l.text)) !== t0) problems.push(`${l.path} tags`);
      }
      if (list.some((l) => l.form) && !placeholders(ref.text).includes("count")) problems.push(`${base} does not show its count`);
    }
    expect(problems).toEqual([]);
  });

  it.each(Object.entries(COUNTLESS_FORMS))("%s: a form without its count covers no whole number but 0 and 1", (lang, paths) => {
    const rules = new Intl.PluralRules(lang);
    for (const path of paths) {
      const category = PLURAL_SUFFIX.exec(path)![2];
      const covered = Array.from({ length: 1001 }, (_, n) => n).filter((n) => rules.select(n) === category);
      expect(covered, path).toEqual([0, 1]);
      expect(leavesOf[lang].some((l) => l.path === path)).toBe(true);
    }
  });

  it.each(LANGUAGES)("%s: tags are <b> or <link> and well formed", (lang) => {
    const bad = leavesOf[lang].filter((l) => !tagsWellFormed(l.text)).map((l) => l.path);
    expect(bad).toEqual([]);
  });

  it.each(LANGUAGES.filter((l) => l !== DEFAULT))("%s uses the placeholders and tags of pt-BR in every key", (lang) => {
    const ref = byBase(DEFAULT);
    const problems: string[] = [];
    for (const [base, list] of byBase(lang)) {
      const wanted = ref.get(base);
      const want = wanted && referenceForm(wanted);
      if (!want) continue;
      for (const l of list) {
        if (JSON.stringify(placeholders(l.text)) !== JSON.stringify(placeholders(want.text)))
          problems.push(`${l.path}: placeholders ${placeholders(l.text)} != ${placeholders(want.text)}`);
        if (JSON.stringify(tags(l.text)) !== JSON.stringify(tags(want.text)))
          problems.push(`${l.path}: tags ${tags(l.text)} != ${tags(want.text)}`);
      }
    }
    expect(problems).toEqual([]);
  });
});

describe("catalogs through the i18n library", () => {
  // The library without any fallback, so a missing form shows the raw key.
  async function instanceFor(lang: string) {
    const inst = i18next.createInstance();
    await inst.init({
      lng: lang,
      fallbackLng: false,
      supportedLngs: [...LANGUAGES],
      resources: { [lang]: { translation: catalogs[lang] } },
      interpolation: { escapeValue: false },
      returnEmptyString: false,
    });
    return inst;
  }

  const COUNTS = [0, 1, 2, 3, 4, 5, 11, 12, 21, 22, 25, 100, 101, 111, 1000000, 2000000];

  it.each(LANGUAGES)("%s: every plural key resolves for any count and shows it", async (lang) => {
    const inst = await instanceFor(lang);
    const problems: string[] = [];
    for (const key of PLURAL_KEYS) {
      const values = Object.fromEntries(placeholders(leavesOf[DEFAULT].find((l) => l.base === key)!.text).map((p) => [p, `‹${p}›`]));
      for (const count of COUNTS) {
        const text = inst.t(key, { ...values, count });
        const form = `${key}_${new Intl.PluralRules(lang).select(count)}`;
        if (text === key || !text) problems.push(`${key} ${count}: unresolved`);
        else if (!text.includes(String(count)) && !countless(lang, form)) problems.push(`${key} ${count}: "${text}"`);
        if (text.includes("{{")) problems.push(`${key} ${count}: unfilled "${text}"`);
      }
    }
    expect(problems).toEqual([]);
  });

  it.each(LANGUAGES)("%s: every placeholder is filled when its value is passed", async (lang) => {
    const inst = await instanceFor(lang);
    const unfilled: string[] = [];
    for (const leaf of leavesOf[lang]) {
      if (leaf.form && leaf.form !== "other") continue;
      const values = Object.fromEntries(placeholders(leaf.text).map((p) => [p, 7]));
      const text = inst.t(leaf.base, values);
      if (text === leaf.base || text.includes("{{")) unfilled.push(leaf.base);
    }
    expect(unfilled).toEqual([]);
  });

  it("pt-BR names the last day to restore without its count", async () => {
    const inst = await instanceFor(DEFAULT);
    expect([1, 2, 21, 30].map((count) => inst.t("trash.daysLeft", { count }))).toEqual([
      "último dia para restaurar",
      "2 dias para restaurar",
      "21 dias para restaurar",
      "30 dias para restaurar",
    ]);
  });

  it("pt-BR uses the zero form at 0 only where there is one", async () => {
    const inst = await instanceFor(DEFAULT);
    expect(inst.t("community.members", { count: 0 })).toBe("0 membros");
    expect(inst.t("community.members", { count: 1 })).toBe("1 membro");
    expect(inst.t("groups.people", { count: 0 })).toBe("0 pessoa");
    expect(inst.t("groups.people", { count: 1000000 })).toBe("1000000 pessoas");
  });

  it("ru selects one, few and many by the last digits", async () => {
    const inst = await instanceFor("ru");
    const form = (n: number) => new Intl.PluralRules("ru").select(n);
    expect([1, 3, 5, 21].map(form)).toEqual(["one", "few", "many", "one"]);
    for (const n of [1, 3, 5, 21]) {
      expect(inst.t("trash.daysLeft", { count: n })).toBe(
        (catalogs.ru.trash as Tree)[`daysLeft_${form(n)}`].toString().replace("{{count}}", String(n)),
      );
    }
  });
});
