// The two fields of the create and settings forms: the room's name and who may enter.
import { LockIcon, UsersIcon } from "lucide-react";
import type { RefObject } from "react";
import type { UseFormReturn } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { FormField, Input, RadioCard } from "../../ui";
import { roomNameSchema } from "../api/model";

export const roomFormSchema = z.object({ name: roomNameSchema, visibility: z.enum(["public", "restricted"]) });

export type RoomVisibility = "public" | "restricted";
export type RoomFormValues = { name: string; visibility: RoomVisibility };
export type RoomForm = UseFormReturn<RoomFormValues, unknown, z.output<typeof roomFormSchema>>;

export function RoomFields({ form, nameRef }: { form: RoomForm; nameRef?: RefObject<HTMLInputElement | null> }) {
  const { t } = useTranslation();
  const name = form.register("name");
  const visibility = form.watch("visibility");
  const choice = (value: RoomVisibility, icon: typeof LockIcon, label: string) => (
    <RadioCard checked={visibility === value} value={value} icon={icon} label={label} {...form.register("visibility")} />
  );
  return (
    <>
      <FormField label={t("community.name")} error={form.formState.errors.name?.message}>
        <Input
          {...name}
          ref={(el) => {
            name.ref(el);
            if (nameRef) nameRef.current = el;
          }}
          maxLength={50}
          autoComplete="off"
        />
      </FormField>
      <fieldset className="mb-2">
        <legend className="mb-1.5 text-meta text-soft">{t("community.whoCanJoin")}</legend>
        <div role="radiogroup" className="flex flex-col gap-2">
          {choice("public", UsersIcon, t("rooms.visibilityPublic"))}
          {choice("restricted", LockIcon, t("rooms.visibilityRestricted"))}
        </div>
        <p className="mt-1.5 text-meta text-muted-foreground">{t("rooms.restrictedHint")}</p>
      </fieldset>
    </>
  );
}
