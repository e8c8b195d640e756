// The create-community dialog: shown while the app store's flag is set; the form exists only
// while it is open, so it starts empty every time.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { GlobeIcon, LockIcon } from "lucide-react";
import { useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { errorText } from "../../lib/api";
import { closeCreateCommunity, useAppStore } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import { Button, Dialog, DialogFooter, FormError, FormField, Input, RadioCard, schemaResolver, Textarea } from "../../ui";
import { createCommunity } from "../api/changes";
import { communityDescriptionSchema, communityNameSchema } from "../api/model";

const createSchema = z.object({
  name: communityNameSchema,
  description: communityDescriptionSchema,
  visibility: z.enum(["private", "public"]),
});

type FormValues = { name: string; description: string; visibility: "private" | "public" };

function CreateCommunityForm({ nameRef }: { nameRef: React.RefObject<HTMLInputElement | null> }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm<FormValues, unknown, z.output<typeof createSchema>>({
    resolver: schemaResolver(createSchema),
    defaultValues: { name: "", description: "", visibility: "private" },
  });
  const { errors, isSubmitting } = form.formState;
  const visibility = form.watch("visibility");
  const name = form.register("name");

  const submit = form.handleSubmit(async (values) => {
    setFailure(null);
    try {
      const community = await createCommunity(qc, values);
      closeCreateCommunity();
      void navigate({ to: "/comunidade/$id", params: { id: community.id } });
    } catch (error) {
      writeLog("warn", "Falha ao criar a comunidade:", error);
      setFailure(errorText(error));
    }
  });

  const choice = (value: FormValues["visibility"], icon: typeof LockIcon, label: string) => (
    <RadioCard checked={visibility === value} value={value} icon={icon} label={label} {...form.register("visibility")} />
  );

  return (
    <form onSubmit={submit} noValidate data-form="create-community">
      <FormField label={t("community.name")} error={errors.name?.message}>
        <Input
          {...name}
          ref={(el) => {
            name.ref(el);
            nameRef.current = el;
          }}
          maxLength={50}
          autoComplete="off"
        />
      </FormField>
      <FormField label={t("community.descriptionOptional")} error={errors.description?.message}>
        <Textarea {...form.register("description")} maxLength={500} rows={3} />
      </FormField>
      <fieldset className="mb-2">
        <legend className="mb-1.5 text-meta text-soft">{t("community.whoCanJoin")}</legend>
        <div role="radiogroup" className="flex flex-col gap-2">
          {choice("private", LockIcon, t("community.visibilityPrivate"))}
          {choice("public", GlobeIcon, t("community.visibilityPublic"))}
        </div>
        <p className="mt-1.5 text-meta text-muted-foreground">{t("community.whoCanJoinHint")}</p>
      </fieldset>
      <FormError text={failure ?? undefined} />
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={closeCreateCommunity}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" disabled={isSubmitting}>
          {isSubmitting ? t("account.creating") : t("common.create")}
        </Button>
      </DialogFooter>
    </form>
  );
}

export function CreateCommunityDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.createCommunityOpen);
  const nameRef = useRef<HTMLInputElement | null>(null);
  // A fresh form for every opening, even one that starts while the last is still closing.
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) openings.current += 1;
  wasOpen.current = open;
  return (
    <Dialog open={open} onOpenChange={(next) => !next && closeCreateCommunity()} title={t("community.create")} initialFocus={nameRef}>
      {open && <CreateCommunityForm key={openings.current} nameRef={nameRef} />}
    </Dialog>
  );
}
