// The dialog a canvas node opens, chosen by the node's kind.
import type { OpenDialog } from "../model/model";
import { DeviceDialog } from "./DeviceDialog";
import { ReceiverDialog } from "./ReceiverDialog";
import { SenderDialog } from "./SenderDialog";
import { ThisDeviceDialog } from "./ThisDeviceDialog";

export function NodeDialog({ open, onClose }: { open: OpenDialog; onClose: () => void }) {
  switch (open.kind) {
    case "self":
      return <ThisDeviceDialog onClose={onClose} />;
    case "sender":
      return <SenderDialog senderId={open.id} onClose={onClose} />;
    case "receiver":
      return <ReceiverDialog receiverId={open.id} onClose={onClose} />;
    case "device":
      return <DeviceDialog nodeId={open.nodeId} onClose={onClose} />;
  }
}
