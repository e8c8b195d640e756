// Renders the UI kit and tagged texts for the page tests in real Chromium.
import "./harness.css";
import { SettingsIcon } from "lucide-react";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { initI18n } from "../../../src/i18n";
import { Trans } from "../../../src/i18n/Trans";
import {
  Button,
  ContextMenu,
  ContextMenuContent,
  ContextMenuLabel,
  ContextMenuTrigger,
  Dialog,
  DialogField,
  DialogFooter,
  DialogStep,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  EmptyState,
  iconButtonClass,
  FormError,
  FormField,
  Hint,
  Input,
  LiveDot,
  NativeSelect,
  NativeSelectOption,
  PasswordInput,
  Popover,
  PopoverContent,
  PopoverTitle,
  PopoverTrigger,
  ResizeHandle,
  Skeleton,
  Slider,
  Tabs,
  TabsList,
  TabsPanel,
  TabsTab,
  Textarea,
  TooltipProvider,
  UserAvatar,
} from "../../../src/ui";

const hostile = new URLSearchParams(location.search).get("name") ?? "</b><link>x</link>";

function Kit() {
  const [open, setOpen] = useState(false);
  const [size, setSize] = useState(300);
  const [note, setNote] = useState<string | null>(null);
  return (
    <div className="flex flex-col gap-4 p-6">
      <p id="tagged">
        <Trans i18nKey="account.connectedAs" values={{ name: hostile }} />
      </p>
      <p id="linked">
        <Trans
          i18nKey="friends.broadcastingInCommunity"
          values={{ room: hostile, community: "<img src=x onerror=window.__xss=1>" }}
          components={{ link: <a href="#community" /> }}
        />
      </p>
      <div className="flex gap-2">
        <Button id="btn">Ok</Button>
        <Button variant="outline" size="sm">
          Outline
        </Button>
        <Hint label="Dica" wrap>
          <Button id="disabled-btn" disabled>
            Off
          </Button>
        </Hint>
        <Button id="open-dialog" variant="secondary" onClick={() => setOpen(true)}>
          Dialog
        </Button>
      </div>
      <Dialog open={open} onOpenChange={setOpen} title="Título" size="md">
        <DialogStep>
          <DialogField label="Campo">
            <Input />
          </DialogField>
        </DialogStep>
        <DialogFooter>
          <Button onClick={() => setOpen(false)}>Fechar</Button>
        </DialogFooter>
      </Dialog>
      <Button id="open-clearing" onClick={() => setNote("conteúdo do aviso")}>
        Aviso
      </Button>
      <Dialog open={note !== null} onOpenChange={(o) => !o && setNote(null)} title="Aviso">
        <p id="note">{note}</p>
      </Dialog>
      <DropdownMenu>
        <DropdownMenuTrigger id="menu-trigger" render={<Button variant="outline" />}>
          Menu
        </DropdownMenuTrigger>
        <DropdownMenuContent>
          <DropdownMenuItem>Um</DropdownMenuItem>
          <DropdownMenuItem variant="destructive">Apagar</DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <div className="flex gap-2">
        <DropdownMenu>
          <DropdownMenuTrigger id="icon-menu" aria-label="Mais" className={iconButtonClass()}>
            <SettingsIcon />
          </DropdownMenuTrigger>
          <DropdownMenuContent>
            <DropdownMenuItem>Um</DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
        <button type="button" id="icon-small" aria-label="Fechar" className={iconButtonClass(true)}>
          <SettingsIcon />
        </button>
      </div>
      <ContextMenu>
        <ContextMenuTrigger id="ctx" className="h-10 w-40 border">
          alvo
        </ContextMenuTrigger>
        <ContextMenuContent>
          <ContextMenuLabel>Rótulo</ContextMenuLabel>
        </ContextMenuContent>
      </ContextMenu>
      <Popover>
        <PopoverTrigger id="pop-trigger">Pop</PopoverTrigger>
        <PopoverContent>
          <PopoverTitle>Título</PopoverTitle>
        </PopoverContent>
      </Popover>
      <Tabs defaultValue="a">
        <TabsList>
          <TabsTab value="a">A</TabsTab>
          <TabsTab value="b">B</TabsTab>
        </TabsList>
        <TabsPanel value="a">painel a</TabsPanel>
        <TabsPanel value="b">painel b</TabsPanel>
      </Tabs>
      <NativeSelect defaultValue="1">
        <NativeSelectOption value="1">um</NativeSelectOption>
      </NativeSelect>
      <Textarea />
      <form id="pw-form" onSubmit={(e) => e.preventDefault()}>
        <FormField label="Senha">
          <PasswordInput defaultValue="segredo123" />
        </FormField>
        <FormError text="" />
        <button id="pw-submit" type="submit">
          enviar
        </button>
      </form>
      <div className="w-64">
        <Slider />
      </div>
      <Skeleton id="skeleton" className="h-4 w-32" />
      <EmptyState icon={<SettingsIcon />} title="Nada" text="Vazio" />
      <LiveDot id="live" />
      <UserAvatar id="u1" name="Ana" size={40} status="busy" live />
      <div className="relative h-20 w-80 border">
        <ResizeHandle value={size} min={200} max={400} initial={256} edge="right" label="Largura" onChange={setSize} onCommit={setSize} />
      </div>
    </div>
  );
}

await initI18n();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <TooltipProvider>
      <Kit />
    </TooltipProvider>
  </StrictMode>,
);
document.body.dataset.ready = "1";
