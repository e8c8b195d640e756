// The stand-in's account routes: sign-in, sign-up, sign-out, the forgotten password and the
// confirmation resend, and the signed-in user's own record (PATCH /me, DELETE /me, photo and
// cover). The outcomes of e-mail and reset links are the social model's (social.mjs).
//
// Seeded user fields that shape the answers (beside id, email, username, displayName,
// password, token, emailConfirmed of server.mjs):
//   usernameChangeableAt   ISO time; while it lies ahead PATCH /me refuses a new username
//                          with 409 username_change_too_soon
// A user who owns communities (role owner in the social model's seed) is refused DELETE /me
// with 409 owns_communities and their [{ id, name }].
//
//   noBanner: true         a server without banners: the user record has no bannerUrl field
//   avatarUrl, bannerUrl   as given (bannerUrl null unless noBanner)
//
// Uploads: PUT /me/avatar and /me/banner take an image/* body of at most 204 800 and 307 200
// bytes (413 payload_too_large above); each is served back at the user's new avatarUrl or
// bannerUrl (GET /account-media/...), and the last body of each kind is kept:
//   backend.lastUpload("avatar")  // { type, bytes: Buffer } or null
export const UPLOAD_LIMITS = { avatar: 204_800, banner: 307_200 };

/**
 * The account routes over the stand-in's state. ctx: state() (the live state object),
 * userBySession(req), addUser(input), publicUser(user), token(prefix),
 * ownedCommunities(user): the communities the user owns, [{ id, name }], and
 * profileChanged(user): the name, username or a picture others see of the user changed.
 */
export function accountRoutes(ctx) {
  const { userBySession, addUser, publicUser, token } = ctx;
  const users = () => [...ctx.state().users.values()];
  const owned = (user) => ctx.ownedCommunities?.(user) ?? [];
  const uploads = () => (ctx.state().accountUploads ??= {});
  const media = () => (ctx.state().accountMedia ??= new Map());
  const signedIn = (handler) => (req, body, m) => {
    const user = userBySession(req);
    return user ? handler(user, req, body, m) : [401, { error: "unauthenticated" }];
  };
  const me = (user) => [200, { user: publicUser(user) }];

  return [
    [
      "POST",
      /^\/auth\/login$/,
      (req, body) => {
        const id = String(body?.identifier ?? "").toLowerCase();
        const user = users().find(
          (u) => (u.email?.toLowerCase() === id || u.username?.toLowerCase() === id) && u.password === body?.password,
        );
        if (!user) return [401, { error: "invalid_credentials" }];
        if (!user.emailConfirmed) return [403, { error: "email_not_confirmed" }];
        const t = token("sess");
        ctx.state().sessions.set(t, user.id);
        return [200, { token: t, user: publicUser(user) }];
      },
    ],
    [
      "POST",
      /^\/auth\/signup$/,
      (req, body) => {
        if (typeof body?.email !== "string" || !body.email.includes("@")) return [400, { error: "invalid_email" }];
        if (typeof body?.password !== "string" || body.password.length < 8) return [400, { error: "weak_password" }];
        addUser({ email: body.email, password: body.password, emailConfirmed: false });
        return [200, { ok: true, confirmationSent: true }];
      },
    ],
    [
      "POST",
      /^\/auth\/logout$/,
      (req) => {
        const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
        if (m) ctx.state().sessions.delete(m[1]);
        return [200, { ok: true }];
      },
    ],
    ["POST", /^\/auth\/password\/forgot$/, () => [200, { ok: true }]],
    ["POST", /^\/auth\/email\/resend$/, () => [200, { ok: true }]],
    ["GET", /^\/me$/, signedIn(me)],
    [
      "PATCH",
      /^\/me$/,
      signedIn((user, req, body) => {
        const fields = body ?? {};
        if (typeof fields.username === "string" && fields.username !== user.username) {
          if (user.username && user.usernameChangeableAt && Date.parse(user.usernameChangeableAt) > Date.now()) {
            return [409, { error: "username_change_too_soon" }];
          }
          if (users().some((u) => u !== user && u.username === fields.username)) return [409, { error: "username_taken" }];
        }
        const before = `${user.username}|${user.displayName}`;
        for (const key of ["username", "displayName"]) if (key in fields) user[key] = fields[key];
        if (`${user.username}|${user.displayName}` !== before) ctx.profileChanged?.(user);
        return me(user);
      }),
    ],
    [
      "DELETE",
      /^\/me$/,
      signedIn((user, req, body) => {
        if (body?.password !== user.password) return [403, { error: "invalid_password" }];
        const communities = owned(user);
        if (communities.length > 0) {
          return [409, { error: "owns_communities", communities: communities.map(({ id, name }) => ({ id, name })) }];
        }
        ctx.state().users.delete(user.id);
        for (const [t, id] of ctx.state().sessions) if (id === user.id) ctx.state().sessions.delete(t);
        return [200, { ok: true }];
      }),
    ],
    [
      "PUT",
      /^\/me\/(avatar|banner)$/,
      signedIn((user, req, body, m) => {
        const kind = m[1];
        const type = req.headers["content-type"] ?? "";
        if (!/^image\//.test(type)) return [415, { error: "unsupported_media_type" }];
        const bytes = req.rawBody ?? Buffer.alloc(0);
        if (bytes.length > UPLOAD_LIMITS[kind]) return [413, { error: "payload_too_large" }];
        const n = (ctx.state().accountUploadCount = (ctx.state().accountUploadCount ?? 0) + 1);
        uploads()[kind] = { type, bytes };
        media().set(`${user.id}/${n}/${kind}`, { type, bytes });
        user[`${kind}Url`] = `http://${req.headers.host}/account-media/${user.id}/${n}/${kind}`;
        ctx.profileChanged?.(user);
        return me(user);
      }),
    ],
    [
      "GET",
      /^\/account-media\/([^/]+\/\d+\/(?:avatar|banner))$/,
      (req, body, m) => {
        const found = media().get(m[1]);
        return found ? [200, found.bytes, found.type] : [404, { error: "not_found" }];
      },
    ],
    [
      "DELETE",
      /^\/me\/(avatar|banner)$/,
      signedIn((user, req, body, m) => {
        user[`${m[1]}Url`] = null;
        ctx.profileChanged?.(user);
        return me(user);
      }),
    ],
  ];
}

/** The user record as a seed gives it; a user of a server without banners has no bannerUrl. */
export function accountFields(input) {
  const fields = {
    avatarUrl: input.avatarUrl ?? null,
    usernameChangeableAt: input.usernameChangeableAt ?? null,
  };
  if (!input.noBanner) fields.bannerUrl = input.bannerUrl ?? null;
  return fields;
}

/** Test controls of the account routes. */
export function accountControls(ctx) {
  return {
    /** The last uploaded body of a kind ("avatar" or "banner"): { type, bytes } or null. */
    lastUpload: (kind) => ctx.state().accountUploads?.[kind] ?? null,
  };
}
