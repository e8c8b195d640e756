// The buttons in a banner's corner: choose an image (its label says add or change) and, while
// there is one, remove it.
import { ImageIcon, Trash2Icon } from "lucide-react";
import { Button, Hint } from "../../ui";

type DataAttributes = Record<`data-${string}`, string>;

export interface BannerButtonsProps {
  hasImage: boolean;
  addLabel: string;
  changeLabel: string;
  removeLabel: string;
  disabled: boolean;
  onChoose: () => void;
  onRemove: () => void;
  chooseAttributes: DataAttributes;
  removeAttributes: DataAttributes;
}

const overlayButtonClass = "bg-black/55 text-white backdrop-blur-sm hover:bg-black/70";

export function BannerButtons(props: BannerButtonsProps) {
  const { hasImage, removeLabel, disabled } = props;
  return (
    <div className="absolute right-2 bottom-2 flex gap-1.5">
      <Button
        type="button"
        size="xs"
        variant="secondary"
        {...props.chooseAttributes}
        className={overlayButtonClass}
        disabled={disabled}
        onClick={props.onChoose}
      >
        <ImageIcon aria-hidden="true" />
        {hasImage ? props.changeLabel : props.addLabel}
      </Button>
      {hasImage && (
        <Hint label={removeLabel}>
          <Button
            type="button"
            size="icon-xs"
            variant="secondary"
            {...props.removeAttributes}
            aria-label={removeLabel}
            className={overlayButtonClass}
            disabled={disabled}
            onClick={props.onRemove}
          >
            <Trash2Icon aria-hidden="true" />
          </Button>
        </Hint>
      )}
    </div>
  );
}
