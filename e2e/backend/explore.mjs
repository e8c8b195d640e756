// Finding and joining communities in the stand-in's social model: the public search and its
// suggestions, joining a public community, and the invitation preview and accept. social.mjs
// loads it with `extendExplore(model)`; its routes run after the model's own.
//
//   GET  /communities/search?q=     public communities whose folded name holds the folded q, by name
//   GET  /communities/search        suggestions: public communities, most members first, 12 at most
//   POST /communities/{id}/join     -> {community}; a member gets the community again
//   GET  /invites/{code}            -> {invite: {code, expiresAt, maxUses, usesCount}, community} (no session needed)
//   POST /invites/{code}/accept     -> {community}; counts one use unless already a member
//
// Refusals: a private, deleted or unknown community is 404 for search results and joins; a banned
// user (a live ban of people.mjs) gets 403 `banned` from join and accept; an unknown, expired or
// used-up invitation, or one of a deleted community, is 404 `not_found`.
//
// Seed: invites: [{ code, communityId, maxUses?: null, usesCount?: 0, expiresAt?: null }]
// Controls: `invite(code)` (the stored invitation), `addInvite(input)`; `model.invites` holds them
// (code -> invitation) for modules that create or list invitations.

const SUGGESTIONS = 12;

const fold = (text) =>
  String(text ?? "")
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLowerCase();

export function extendExplore(model) {
  const { route, need, memberOf, communityView } = model;
  const invites = new Map(); // code -> { code, communityId, maxUses, usesCount, expiresAt }
  const notFound = [404, { error: "not_found" }];
  const banned = [403, { error: "banned" }];

  const publicCommunities = () => [...model.state().communities.values()].filter((c) => !c.deleted && c.visibility === "public");

  // first in the list: GET /communities/{id} would take "search" for an id
  model.routes.unshift([
    "GET",
    /^\/communities\/search$/,
    ({ me, req }) => {
      if (!me) return need(me);
      const q = new URL(req.url, "http://backend.test").searchParams.get("q");
      let list = publicCommunities();
      if (q === null || q.trim() === "") {
        list = list.sort((a, b) => b.members.size - a.members.size || a.name.localeCompare(b.name)).slice(0, SUGGESTIONS);
      } else {
        const wanted = fold(q.trim());
        list = list.filter((c) => fold(c.name).includes(wanted)).sort((a, b) => a.name.localeCompare(b.name));
      }
      return [200, { communities: list.map((c) => communityView(c, me.id)) }];
    },
  ]);

  function join(community, userId) {
    if (!memberOf(community, userId)) community.members.set(userId, { userId, role: "member" });
  }

  route("POST", /^\/communities\/([^/]+)\/join$/, ({ me, params }) => {
    if (!me) return need(me);
    const community = model.state().communities.get(decodeURIComponent(params[1]));
    if (!community || community.deleted) return notFound;
    if (memberOf(community, me.id)) return [200, { community: communityView(community, me.id) }];
    if (community.visibility !== "public") return notFound;
    if (model.isBanned?.(community.id, me.id)) return banned;
    join(community, me.id);
    return [200, { community: communityView(community, me.id) }];
  });

  /** The invitation with its community while it can still be used, else null. */
  function liveInvite(code) {
    const invite = invites.get(code);
    if (!invite) return null;
    if (invite.expiresAt !== null && Date.parse(invite.expiresAt) <= Date.now()) return null;
    if (invite.maxUses !== null && invite.usesCount >= invite.maxUses) return null;
    const community = model.state().communities.get(invite.communityId);
    if (!community || community.deleted) return null;
    return { invite, community };
  }

  const inviteView = ({ code, expiresAt, maxUses, usesCount }) => ({ code, expiresAt, maxUses, usesCount });

  route("GET", /^\/invites\/([^/]+)$/, ({ params }) => {
    const found = liveInvite(decodeURIComponent(params[1]));
    if (!found) return notFound;
    const { community } = found;
    return [
      200,
      {
        invite: inviteView(found.invite),
        community: {
          id: community.id,
          name: community.name,
          iconUrl: community.iconUrl,
          description: community.description,
          memberCount: community.members.size,
        },
      },
    ];
  });

  route("POST", /^\/invites\/([^/]+)\/accept$/, ({ me, params }) => {
    if (!me) return need(me);
    const found = liveInvite(decodeURIComponent(params[1]));
    if (!found) return notFound;
    const { invite, community } = found;
    if (!memberOf(community, me.id)) {
      if (model.isBanned?.(community.id, me.id)) return banned;
      join(community, me.id);
      invite.usesCount += 1;
    }
    return [200, { community: communityView(community, me.id) }];
  });

  function addInvite(input) {
    const invite = { maxUses: null, usesCount: 0, expiresAt: null, ...input };
    invites.set(invite.code, invite);
    return invite.code;
  }

  model.invites = invites;
  model.extend({
    seed: (data) => {
      for (const invite of data.invites ?? []) addInvite(invite);
    },
    reset: () => invites.clear(),
    controls: {
      invite: (code) => (invites.has(code) ? { ...invites.get(code) } : null),
      addInvite,
    },
  });
}
