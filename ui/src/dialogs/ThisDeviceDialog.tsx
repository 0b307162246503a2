// This device's settings, opened from its canvas node or a set-up notice.
export interface ThisDeviceDialogProps {
  onClose: () => void;
}

export function ThisDeviceDialog(_props: ThisDeviceDialogProps) {
  return null;
}
