// The signed-in user's profile editor: names, photo and cover, the e-mail, and deleting the
// account. Three views in one dialog: the form, an image's crop and the deletion.
import { useQueryClient } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useForm, useWatch } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { formatDate, shortDateFormat } from "../../i18n";
import { deleteAccount, isApiError, removeAvatar, removeBanner, updateMe, uploadAvatar, uploadBanner, type Me } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import {
  Button,
  cn,
  DialogFooter,
  DialogStep,
  dialogHintClass,
  FormError,
  FormField,
  Input,
  PasswordInput,
  schemaResolver,
} from "../../ui";
import { avatarLimits, BannerButtons, bannerLimits, PictureButton, useImageEdits } from "../images";
import { AccountAvatar } from "./AccountAvatar";
import { showServerError } from "./forms";
import { ProfileBanner } from "./ProfileBanner";
import {
  deleteAccountErrorFields,
  deleteAccountSchema,
  myAccountErrorFields,
  myAccountSchema,
  type DeleteAccountValues,
  type MyAccountValues,
} from "./schemas";

export interface MyAccountDialogProps {
  user: Me;
  close: () => void;
}

type ImageKind = "avatar" | "banner";

const imageKinds = {
  avatar: {
    aspect: 1,
    round: true,
    limits: avatarLimits,
    useKey: "account.usePhoto",
    upload: uploadAvatar,
    uploadLog: "Falha ao enviar a foto:",
    done: "Foto de perfil trocada",
    remove: removeAvatar,
    removeLog: "Falha ao remover a foto:",
    removed: "Foto de perfil removida",
  },
  banner: {
    aspect: bannerLimits.width / bannerLimits.height,
    round: false,
    limits: bannerLimits,
    useKey: "profile.useCover",
    upload: uploadBanner,
    uploadLog: "Falha ao enviar a capa:",
    done: "Capa de perfil trocada",
    remove: removeBanner,
    removeLog: "Falha ao remover a capa:",
    removed: "Capa de perfil removida",
  },
} as const;

/** The time until which the username stays locked, when it still lies ahead. */
export function usernameLockedUntil(user: Pick<Me, "usernameChangeableAt">, now = Date.now()): Date | null {
  const at = user.usernameChangeableAt;
  if (typeof at !== "string" || at === "") return null;
  const until = new Date(at);
  return until.getTime() > now ? until : null;
}

export function MyAccountDialog({ user, close }: MyAccountDialogProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [view, setView] = useState<"form" | "delete">("form");
  const images = useImageEdits<ImageKind>();
  const { busy, error, setError } = images;

  const cropStep = images.cropStep(
    (kind) => ({ aspect: imageKinds[kind].aspect, round: imageKinds[kind].round, useLabel: t(imageKinds[kind].useKey) }),
    (kind) => {
      const spec = imageKinds[kind];
      return { limits: spec.limits, send: (blob) => spec.upload(qc, blob), failLog: spec.uploadLog, doneLog: spec.done };
    },
  );

  const removeImage = (kind: ImageKind) => {
    const spec = imageKinds[kind];
    return images.run(spec.removeLog, async () => {
      await spec.remove(qc);
      writeLog("info", spec.removed);
    });
  };

  let body: ReactNode;
  if (cropStep) {
    body = cropStep;
  } else if (view === "delete") {
    body = (
      <DialogStep key="delete" data-view="delete">
        <DeleteAccountForm back={() => setView("form")} />
      </DialogStep>
    );
  } else {
    body = (
      <DialogStep key="form" data-view="form">
        <ProfileForm
          user={user}
          close={close}
          busy={busy}
          error={error}
          choose={images.choose}
          remove={(kind) => void removeImage(kind)}
          toDelete={() => {
            setError(null);
            setView("delete");
          }}
        />
      </DialogStep>
    );
  }
  return (
    <div data-slot="my-account-dialog">
      {images.input}
      {body}
    </div>
  );
}

// ---- form view ----

interface ProfileFormProps {
  user: Me;
  close: () => void;
  busy: boolean;
  error: string | null;
  choose: (kind: ImageKind) => void;
  remove: (kind: ImageKind) => void;
  toDelete: () => void;
}

type MyAccountOut = { username?: string; displayName: string | null };

function ProfileForm({ user, close, busy, error, choose, remove, toDelete }: ProfileFormProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const lockedUntil = usernameLockedUntil(user);
  const form = useForm<MyAccountValues, unknown, MyAccountOut>({
    resolver: schemaResolver(myAccountSchema),
    defaultValues: { username: user.username ?? "", displayName: user.displayName ?? "" },
  });
  const { errors, isSubmitting } = form.formState;
  const [typedName, typedUsername] = useWatch({ control: form.control, name: ["displayName", "username"] });

  const submit = form.handleSubmit(async (values) => {
    const changes: Record<string, unknown> = {};
    const { dirtyFields } = form.formState;
    if (dirtyFields.username && values.username !== undefined && values.username !== (user.username ?? null)) {
      changes.username = values.username;
    }
    if (dirtyFields.displayName && values.displayName !== (user.displayName ?? null)) changes.displayName = values.displayName;
    const names = Object.keys(changes);
    if (names.length === 0) return close();
    try {
      await updateMe(qc, changes);
    } catch (failure) {
      writeLog("warn", "Falha ao salvar o perfil:", failure);
      showServerError(form, failure, myAccountErrorFields);
      return;
    }
    writeLog("info", "Perfil alterado:", names.join(", "));
    close();
  });

  // The error line is at the foot of a long form: bring a new error into view.
  const shownError = error ?? errors.root?.message;
  const errorLine = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (shownError) errorLine.current?.scrollIntoView({ block: "nearest" });
  }, [shownError]);

  const hasBannerField = "bannerUrl" in user;
  const typedHandle = (typedUsername ?? "").trim().toLowerCase();
  const heading = (typedName ?? "").trim() || typedHandle || user.username || user.email || "";
  const handle = typedHandle || user.username || "";
  const disabled = busy || isSubmitting;

  return (
    <form data-slot="profile-form" noValidate onSubmit={(event) => void submit(event)}>
      <ProfileBanner id={user.id ?? ""} url={user.bannerUrl} className="aspect-[3/1] w-full rounded-xl">
        {hasBannerField && (
          <BannerButtons
            hasImage={!!user.bannerUrl}
            addLabel={t("profile.addCover")}
            changeLabel={t("profile.changeCover")}
            removeLabel={t("profile.removeCover")}
            disabled={disabled}
            onChoose={() => choose("banner")}
            onRemove={() => remove("banner")}
            chooseAttributes={{ "data-slot": "cover-choose" }}
            removeAttributes={{ "data-slot": "cover-remove" }}
          />
        )}
      </ProfileBanner>

      <div className="flex gap-4 px-3">
        <PictureButton
          label={t("account.changePhoto")}
          disabled={disabled}
          onClick={() => choose("avatar")}
          className="-mt-11 rounded-full border-4 border-card bg-card"
          coverClassName="rounded-full [&_svg]:size-6"
          attributes={{ "data-slot": "photo-choose" }}
        >
          <AccountAvatar user={user} size={88} />
        </PictureButton>
        <div className="min-w-0 flex-1 pt-2">
          <div data-slot="profile-preview" className="min-w-0">
            <div className="truncate text-heading leading-tight font-semibold">{heading}</div>
            {handle && <div className="truncate text-meta text-muted-foreground">@{handle}</div>}
          </div>
          <div className="mt-2 flex flex-wrap gap-1.5">
            <Button type="button" size="xs" variant="secondary" disabled={disabled} onClick={() => choose("avatar")}>
              {t("account.changePhoto")}
            </Button>
            {user.avatarUrl && (
              <Button type="button" size="xs" variant="ghost" disabled={disabled} onClick={() => remove("avatar")}>
                {t("account.removePhoto")}
              </Button>
            )}
          </div>
        </div>
      </div>

      <Section title={t("profile.sectionProfile")}>
        <FormField label={t("account.displayNameOptional")} error={errors.displayName?.message}>
          <Input maxLength={50} autoComplete="nickname" {...form.register("displayName")} />
        </FormField>
        <FormField
          label={t("account.username")}
          error={errors.username?.message}
          className="mb-0"
          description={
            lockedUntil
              ? t("account.usernameLockedUntil", { date: formatDate(lockedUntil, shortDateFormat) })
              : t("account.usernameChangeable")
          }
        >
          <Input
            maxLength={20}
            autoComplete="off"
            autoCapitalize="none"
            spellCheck={false}
            className="lowercase"
            {...form.register("username", { disabled: lockedUntil !== null })}
          />
        </FormField>
      </Section>

      <Section title={t("profile.sectionAccount")}>
        <FormField label={t("account.email")} className="mb-0">
          <Input readOnly value={user.email ?? ""} className="text-muted-foreground" />
        </FormField>
      </Section>

      <Section title={t("profile.dangerZone")} danger>
        <div className="flex items-center justify-between gap-4">
          <p className="text-meta text-muted-foreground">{t("profile.deleteSummary")}</p>
          <Button type="button" size="sm" variant="destructive" disabled={disabled} onClick={toDelete}>
            {t("account.delete")}
          </Button>
        </div>
      </Section>

      <FormError ref={errorLine} className="mt-3 scroll-mb-24" text={shownError} />
      <DialogFooter className="mt-2">
        <Button type="button" variant="secondary" disabled={disabled} onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" disabled={disabled}>
          {isSubmitting ? t("common.saving") : t("common.save")}
        </Button>
      </DialogFooter>
    </form>
  );
}

function Section({ title, danger, children }: { title: string; danger?: boolean; children: ReactNode }) {
  return (
    <section className={cn("mt-5 border-t pt-4", danger && "border-destructive/30")}>
      <h3 className={cn("mb-3 text-caption font-semibold tracking-wide uppercase", danger ? "text-destructive" : "text-muted-foreground")}>
        {title}
      </h3>
      {children}
    </section>
  );
}

// ---- delete view ----

interface OwnedCommunity {
  id: string;
  name: string;
}

function ownedCommunities(error: unknown): OwnedCommunity[] | null {
  if (!isApiError(error) || error.code !== "owns_communities") return null;
  const list = Array.isArray(error.body.communities) ? error.body.communities : [];
  return list
    .filter((c): c is OwnedCommunity => !!c && typeof c === "object" && typeof (c as OwnedCommunity).id === "string")
    .map((c) => ({ id: c.id, name: typeof c.name === "string" ? c.name : c.id }));
}

function DeleteAccountForm({ back }: { back: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [owned, setOwned] = useState<OwnedCommunity[] | null>(null);
  const form = useForm<DeleteAccountValues, unknown, DeleteAccountValues>({
    resolver: schemaResolver(deleteAccountSchema),
    defaultValues: { password: "" },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ password }) => {
    try {
      await deleteAccount(qc, password);
    } catch (failure) {
      writeLog("warn", "Falha ao excluir a conta:", failure);
      const communities = ownedCommunities(failure);
      if (communities) setOwned(communities);
      else showServerError(form, failure, deleteAccountErrorFields);
      return;
    }
    showToast(t("account.deleted"));
  });

  if (owned) {
    return (
      <div data-slot="owns-communities">
        <p className="mb-3 text-body text-soft">{t("account.ownsCommunities")}</p>
        <ul className="mb-1 ml-5 list-disc space-y-1.5 text-body">
          {owned.map((community) => (
            <li key={community.id} className="[overflow-wrap:anywhere]">
              <Link
                to="/comunidade/$id"
                params={{ id: community.id }}
                className="rounded-sm font-semibold text-primary underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring/60"
              >
                {community.name}
              </Link>
            </li>
          ))}
        </ul>
        <DialogFooter>
          <Button variant="secondary" onClick={back}>
            {t("common.back")}
          </Button>
        </DialogFooter>
      </div>
    );
  }
  return (
    <form data-slot="delete-account-form" noValidate onSubmit={(event) => void submit(event)}>
      <p className={cn(dialogHintClass, "text-body text-soft")}>{t("account.deleteHint")}</p>
      <FormField label={t("account.password")} error={errors.password?.message}>
        <PasswordInput autoFocus autoComplete="current-password" {...form.register("password")} />
      </FormField>
      <FormError text={errors.root?.message} />
      <DialogFooter>
        <Button type="button" variant="secondary" disabled={isSubmitting} onClick={back}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" variant="destructive" disabled={isSubmitting}>
          {isSubmitting ? t("account.deleting") : t("account.deleteConfirm")}
        </Button>
      </DialogFooter>
    </form>
  );
}
