import { CheckIcon, ChevronDownIcon, LanguagesIcon } from "lucide-react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { create } from "zustand";
import { changeLanguage, currentLocale, languageName, supportedLanguages } from "../i18n";
import { writeLog } from "../lib/log";
import {
  cn,
  DialogField,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuTrigger,
  Hint,
  iconButtonClass,
  NativeSelect,
  NativeSelectOption,
} from "../ui";

export const languageMenuStore = create<{ wanted: number }>(() => ({ wanted: 0 }));

/** Short name: the primary subtag's name, Chinese codes named whole. */
export function shortLanguageName(code: string): string {
  return languageName(code.toLowerCase().startsWith("zh") ? code : code.split("-")[0]);
}

function choose(code: string): void {
  changeLanguage(code).catch((error) => {
    writeLog("warn", "Não foi possível trocar o idioma para", code, error);
  });
}

export function LanguageMenu({ icon }: { icon?: boolean }) {
  const { t, i18n } = useTranslation();
  const active = i18n.resolvedLanguage || currentLocale();
  const accessible = `${t("language.label")}: ${languageName(active)}`;
  const trigger = icon ? (
    <DropdownMenuTrigger aria-label={accessible} className={iconButtonClass()} data-language-menu="">
      <LanguagesIcon />
    </DropdownMenuTrigger>
  ) : (
    <DropdownMenuTrigger
      aria-label={accessible}
      data-language-menu=""
      className={cn(
        "inline-flex h-7 items-center gap-1 rounded-md px-1.5 text-caption text-muted-foreground outline-none",
        "hover:bg-card hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60 [&_svg]:size-3.5",
      )}
    >
      <LanguagesIcon />
      <span>{shortLanguageName(active)}</span>
      <ChevronDownIcon />
    </DropdownMenuTrigger>
  );
  return (
    <DropdownMenu>
      {icon ? <Hint label={accessible}>{trigger}</Hint> : trigger}
      <DropdownMenuContent align="end" side="top" className="w-[13rem]">
        <DropdownMenuGroup>
          <DropdownMenuLabel>
            <LanguagesIcon />
            {t("language.label")}
          </DropdownMenuLabel>
          {supportedLanguages.map((code) => (
            <DropdownMenuItem key={code} lang={code} data-language={code} onClick={() => choose(code)}>
              <span className="flex w-4 justify-center text-primary">{code === active && <CheckIcon />}</span>
              {languageName(code)}
            </DropdownMenuItem>
          ))}
        </DropdownMenuGroup>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export function LanguageSelect() {
  const { t, i18n } = useTranslation();
  const active = i18n.resolvedLanguage || currentLocale();
  return (
    <DialogField label={t("language.label")}>
      <NativeSelect wrapperClassName="w-full" value={active} onChange={(e) => choose(e.target.value)}>
        {supportedLanguages.map((code) => (
          <NativeSelectOption key={code} value={code} lang={code}>
            {languageName(code)}
          </NativeSelectOption>
        ))}
      </NativeSelect>
    </DialogField>
  );
}

export function ShowLanguageMenu() {
  useEffect(() => {
    languageMenuStore.setState((s) => ({ wanted: s.wanted + 1 }));
    return () => languageMenuStore.setState((s) => ({ wanted: s.wanted - 1 }));
  }, []);
  return null;
}

export function FloatingLanguageMenu() {
  const wanted = languageMenuStore((s) => s.wanted);
  return wanted > 0 ? <LanguageMenu /> : null;
}
