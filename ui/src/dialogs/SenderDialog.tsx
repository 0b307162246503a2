// The dialog of one local sender, opened from its canvas node.
export interface SenderDialogProps {
  senderId: string;
  onClose: () => void;
}

export function SenderDialog(_props: SenderDialogProps) {
  return null;
}
