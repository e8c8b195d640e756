// The community settings dialog: name, description, who can join, guests, icon and banner (with
// their crop step), and deleting the community by typing its name.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useEffect, useRef, useState } from "react";
import { useForm, useWatch, type FieldNamesMarkedBoolean, type UseFormReturn } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { Trans } from "../../i18n/Trans";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import {
  avatarHue,
  Button,
  cn,
  DialogFooter,
  DialogStep,
  dialogHintClass,
  FormError,
  FormField,
  Input,
  NativeSelect,
  NativeSelectOption,
  schemaResolver,
  Switch,
  Textarea,
} from "../../ui";
import { deleteCommunity, setCommunityImage, updateCommunity } from "../api/changes";
import { communityDescriptionSchema, communityNameSchema, type Community } from "../api/model";
import { BannerButtons, communityBannerLimits, communityIconLimits, PictureButton, useImageEdits } from "../images";
import { CommunityIcon } from "../shell/pieces";
import { CommunityBanner } from "./CommunityBanner";

export const communitySettingsSchema = z.object({
  name: communityNameSchema,
  description: communityDescriptionSchema,
  visibility: z.enum(["private", "public"]),
  allowGuests: z.boolean(),
});

export type SettingsValues = { name: string; description: string; visibility: "private" | "public"; allowGuests: boolean };
export type SettingsOutput = z.output<typeof communitySettingsSchema>;
type SettingsCommunity = Pick<
  Community,
  "id" | "name" | "description" | "visibility" | "allowGuests" | "iconUrl" | "bannerUrl" | "permissions"
>;

/**
 * What a save sends: each edited field whose normalised value differs from the community's,
 * and the guest switch whenever it differs from the value the form opened with.
 */
export function settingsChangeSet(
  current: Pick<Community, "name" | "description" | "visibility">,
  values: SettingsOutput,
  edited: Partial<Record<"name" | "description" | "visibility", boolean>>,
  openedAllowGuests: boolean,
): Partial<SettingsOutput> {
  const changes: Partial<SettingsOutput> = {};
  if (edited.name && values.name !== current.name) changes.name = values.name;
  if (edited.description && values.description !== (current.description ?? null)) changes.description = values.description;
  if (values.allowGuests !== openedAllowGuests) changes.allowGuests = values.allowGuests;
  if (edited.visibility && values.visibility !== (current.visibility ?? "private")) changes.visibility = values.visibility;
  return changes;
}

type ImageKind = "icon" | "banner";

const imageKinds = {
  icon: {
    aspect: 1,
    viewWidth: undefined,
    limits: communityIconLimits,
    useKey: "community.useIcon",
    done: "Ícone da comunidade trocado",
    removeLog: "Falha ao remover o ícone:",
  },
  banner: {
    aspect: communityBannerLimits.width / communityBannerLimits.height,
    // the whole width of the dialog, so a 3:1 banner is framed at a useful size
    viewWidth: 480,
    limits: communityBannerLimits,
    useKey: "community.useBanner",
    done: "Banner da comunidade trocado",
    removeLog: "Falha ao remover o banner:",
  },
} as const;

export interface CommunitySettingsFormProps {
  community: SettingsCommunity;
  close: () => void;
}

export function CommunitySettingsForm({ community, close }: CommunitySettingsFormProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [step, setStep] = useState<"form" | "delete">("form");
  const [opened] = useState(() => ({ allowGuests: community.allowGuests === true }));
  const form = useForm<SettingsValues, unknown, SettingsOutput>({
    resolver: schemaResolver(communitySettingsSchema),
    defaultValues: {
      name: community.name,
      description: community.description ?? "",
      visibility: community.visibility === "public" ? "public" : "private",
      allowGuests: opened.allowGuests,
    },
  });
  const images = useImageEdits<ImageKind>();
  const { busy, error: imageError, setError: setImageError } = images;

  const cropStep = images.cropStep(
    (kind) => ({ aspect: imageKinds[kind].aspect, viewWidth: imageKinds[kind].viewWidth, useLabel: t(imageKinds[kind].useKey) }),
    (kind) => ({
      limits: imageKinds[kind].limits,
      send: async (blob) => {
        await setCommunityImage(qc, community.id, kind, blob);
      },
      failLog: "Falha ao enviar a imagem da comunidade:",
      doneLog: imageKinds[kind].done,
    }),
  );

  const removeImage = (kind: ImageKind) =>
    void images.run(imageKinds[kind].removeLog, async () => {
      await setCommunityImage(qc, community.id, kind, null);
    });

  let body;
  if (cropStep) {
    body = cropStep;
  } else if (step === "delete") {
    body = (
      <DialogStep key="delete" data-view="delete">
        <DeleteCommunityForm community={community} cancel={() => setStep("form")} />
      </DialogStep>
    );
  } else {
    body = (
      <DialogStep key="form" data-view="form">
        <SettingsFields
          community={community}
          form={form}
          opened={opened.allowGuests}
          busy={busy}
          imageError={imageError}
          choose={(kind) => {
            setImageError(null);
            images.choose(kind);
          }}
          remove={removeImage}
          toDelete={() => setStep("delete")}
          close={close}
        />
      </DialogStep>
    );
  }
  return (
    <div data-slot="community-settings">
      {images.input}
      {body}
    </div>
  );
}

interface SettingsFieldsProps {
  community: SettingsCommunity;
  form: UseFormReturn<SettingsValues, unknown, SettingsOutput>;
  opened: boolean;
  busy: boolean;
  imageError: string | null;
  choose: (kind: ImageKind) => void;
  remove: (kind: ImageKind) => void;
  toDelete: () => void;
  close: () => void;
}

function SettingsFields({ community, form, opened, busy, imageError, choose, remove, toDelete, close }: SettingsFieldsProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [failure, setFailure] = useState<string | null>(null);
  const { errors, isSubmitting } = form.formState;
  const allowGuests = useWatch({ control: form.control, name: "allowGuests" });

  const submit = form.handleSubmit(async (values) => {
    setFailure(null);
    const edited = form.formState.dirtyFields as FieldNamesMarkedBoolean<SettingsValues>;
    const changes = settingsChangeSet(community, values, edited, opened);
    const keys = Object.keys(changes);
    if (keys.length === 0) return close();
    try {
      await updateCommunity(qc, community.id, changes);
    } catch (error) {
      writeLog("warn", "Falha ao alterar a comunidade:", error);
      setFailure(errorText(error));
      return;
    }
    writeLog("info", "Comunidade alterada:", keys.join(", "));
    close();
  });

  // The error line sits at the foot of a long form: bring a new error into view.
  const shownError = imageError ?? failure;
  const errorLine = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (shownError) errorLine.current?.scrollIntoView({ block: "nearest" });
  }, [shownError]);

  const disabled = busy || isSubmitting;
  const hue = avatarHue(community.id);
  return (
    <form data-form="community-settings" noValidate onSubmit={(event) => void submit(event)}>
      <div data-slot="settings-images" className="mb-5">
        <div className="relative">
          <CommunityBanner community={community} className="aspect-[3/1] w-full rounded-xl" />
          <BannerButtons
            hasImage={!!community.bannerUrl}
            addLabel={t("community.addBanner")}
            changeLabel={t("community.changeBanner")}
            removeLabel={t("community.removeBanner")}
            disabled={disabled}
            onChoose={() => choose("banner")}
            onRemove={() => remove("banner")}
            chooseAttributes={{ "data-action": "choose-banner" }}
            removeAttributes={{ "data-action": "remove-banner" }}
          />
        </div>
        <div className="-mt-9 flex items-end gap-3 px-3">
          <PictureButton
            label={t("community.changeIcon")}
            disabled={disabled}
            onClick={() => choose("icon")}
            className="size-[72px] items-center justify-center overflow-hidden rounded-2xl border-4 border-card text-heading"
            coverClassName="[&_svg]:size-5"
            style={{ backgroundColor: `oklch(0.34 0.07 ${hue})`, color: `oklch(0.9 0.09 ${hue})` }}
            attributes={{ "data-action": "choose-icon" }}
          >
            <CommunityIcon community={community} />
          </PictureButton>
          {community.iconUrl && (
            <Button
              type="button"
              size="xs"
              variant="ghost"
              data-action="remove-icon"
              className="mb-1"
              disabled={disabled}
              onClick={() => remove("icon")}
            >
              {t("community.removeIcon")}
            </Button>
          )}
        </div>
      </div>

      <FormField label={t("community.name")} error={errors.name?.message}>
        <Input maxLength={50} autoComplete="off" {...form.register("name")} />
      </FormField>
      <FormField label={t("community.descriptionOptional")} error={errors.description?.message}>
        <Textarea maxLength={500} rows={3} {...form.register("description")} />
      </FormField>
      <FormField label={t("community.whoCanJoin")}>
        <NativeSelect wrapperClassName="w-full" {...form.register("visibility")}>
          <NativeSelectOption value="private">{t("community.visibilityPrivate")}</NativeSelectOption>
          <NativeSelectOption value="public">{t("community.visibilityPublic")}</NativeSelectOption>
        </NativeSelect>
      </FormField>
      <label data-slot="allow-guests" className="flex cursor-pointer items-start gap-3 rounded-lg border bg-background/40 p-3">
        <span className="min-w-0 flex-1">
          <span className="block text-body">{t("guest.allow")}</span>
          <span className="mt-0.5 block text-meta text-muted-foreground">{t("guest.allowHint")}</span>
        </span>
        <Switch
          data-field="allow-guests"
          className="mt-0.5"
          checked={allowGuests}
          onCheckedChange={(checked) => form.setValue("allowGuests", checked, { shouldDirty: true })}
        />
      </label>

      {community.permissions.deleteCommunity && (
        <section data-slot="danger-zone" className="mt-5 rounded-lg border border-destructive/30 p-3">
          <div className="flex items-center gap-4">
            <div className="min-w-0 flex-1">
              <h3 className="text-body font-semibold text-destructive">{t("community.delete")}</h3>
              <p className="mt-0.5 text-meta text-muted-foreground">{t("community.deleteZoneHint")}</p>
            </div>
            <Button type="button" size="sm" variant="destructive" data-action="to-delete" disabled={disabled} onClick={toDelete}>
              {t("community.deleteShort")}
            </Button>
          </div>
        </section>
      )}

      <FormError ref={errorLine} className={cn("scroll-mb-24", shownError ? "mt-3" : "min-h-0")} text={shownError ?? undefined} />
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={close}>
          {t("common.close")}
        </Button>
        <Button type="submit" data-action="save" disabled={disabled}>
          {isSubmitting ? t("common.saving") : t("common.save")}
        </Button>
      </DialogFooter>
    </form>
  );
}

export interface DeleteCommunityFormProps {
  community: Pick<Community, "id" | "name">;
  cancel: () => void;
}

export function DeleteCommunityForm({ community, cancel }: DeleteCommunityFormProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [typed, setTyped] = useState("");
  const [mismatch, setMismatch] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async () => {
    if (typed.trim() !== community.name) {
      setMismatch(true);
      return;
    }
    setMismatch(false);
    setBusy(true);
    setError(null);
    try {
      await deleteCommunity(qc, community.id);
    } catch (failure) {
      writeLog("warn", "Falha ao apagar a comunidade:", failure);
      setError(errorText(failure));
      setBusy(false);
      return;
    }
    showToast(t("community.deleted"));
    void navigate({ to: "/" });
  };

  return (
    <form
      data-form="delete-community"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <p className={cn(dialogHintClass, "text-body text-soft")}>
        <Trans
          i18nKey="community.deleteHint"
          values={{ name: community.name }}
          components={{ b: <b className="font-semibold text-foreground" /> }}
        />
      </p>
      <FormField label={t("community.deleteTypeName")} error={mismatch ? t("community.deleteNameMismatch") : undefined}>
        <Input
          data-field="delete-name"
          autoFocus
          autoComplete="off"
          spellCheck={false}
          value={typed}
          disabled={busy}
          onChange={(e) => {
            setTyped(e.target.value);
            setMismatch(false);
          }}
        />
      </FormField>
      <FormError className={error ? undefined : "min-h-0"} text={error ?? undefined} />
      <DialogFooter>
        <Button type="button" variant="secondary" disabled={busy} onClick={cancel}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" variant="destructive" data-action="delete-community" disabled={busy}>
          {busy ? t("common.deleting") : t("community.delete")}
        </Button>
      </DialogFooter>
    </form>
  );
}
