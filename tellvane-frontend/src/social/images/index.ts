// The image pipeline of profile and community pictures: limits, decoding, framing and
// re-encoding under a byte limit.
export * from "./limits";
export * from "./cropMath";
export { loadImage, releaseImage } from "./load";
export { encodeCroppedImage, WEBP_QUALITIES, type EncodeCanvas } from "./encode";
export { ImageCropper, type ImageCropperProps } from "./ImageCropper";
export { ImageCropStep, type ImageCropStepProps } from "./ImageCropStep";
export { useImageChoice, type ImageChoice, type ImageChoiceOptions, type ImageCrop } from "./useImageChoice";
export { useImageEdits, type ImageEdits, type ImageUpload } from "./useImageEdits";
export { PictureButton, type PictureButtonProps } from "./PictureButton";
export { BannerButtons, type BannerButtonsProps } from "./BannerButtons";
