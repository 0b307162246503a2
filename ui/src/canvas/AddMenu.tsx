// The toolbar's add menu: a drop-down on wide windows, a bottom sheet over a dimmed backdrop
// on narrow ones. It closes on a press outside it, on Escape, on Cancel and when an item is
// picked; picking closes it first and then adds the endpoint.
import { useEffect, useRef, useState } from "react";
import { ArrowDown, ArrowUp, ChevronDown, Plus } from "lucide-react";
import { useMessages } from "../messages";
import { useNarrow } from "../widgets/media";

export interface AddMenuProps {
  onAddSender: () => void;
  onAddReceiver: () => void;
}

export function AddMenu({ onAddSender, onAddReceiver }: AddMenuProps) {
  const t = useMessages();
  const narrow = useNarrow();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const sheet = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    const onPress = (e: PointerEvent) => {
      const target = e.target as globalThis.Node | null;
      if (target && (root.current?.contains(target) || sheet.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [open]);

  const pick = (add: () => void) => {
    setOpen(false);
    add();
  };
  const entries = [
    { icon: <ArrowUp size={18} aria-hidden="true" />, name: t.addMenu.sender, hint: t.addMenu.senderHint, add: onAddSender },
    { icon: <ArrowDown size={18} aria-hidden="true" />, name: t.addMenu.receiver, hint: t.addMenu.receiverHint, add: onAddReceiver },
  ];
  const items = (
    <div className="add-items" role="menu">
      {entries.map((e) => (
        <button key={e.name} type="button" role="menuitem" className="add-item" onClick={() => pick(e.add)}>
          {e.icon}
          <span>
            <span className="add-item-name">{e.name}</span>
            <span className="add-item-hint">{e.hint}</span>
          </span>
        </button>
      ))}
    </div>
  );
  return (
    <div className="add-menu" ref={root}>
      <button
        type="button"
        className="button toolbar-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Plus size={16} aria-hidden="true" />
        <span>{t.common.add}</span>
        <ChevronDown size={16} aria-hidden="true" className={`chevron${open ? " open" : ""}`} />
      </button>
      {open && !narrow && <div className="add-dropdown">{items}</div>}
      {open && narrow && (
        <div className="add-backdrop">
          <div className="add-sheet" ref={sheet}>
            <h2>{t.common.add}</h2>
            {items}
            <button type="button" className="button add-cancel" onClick={() => setOpen(false)}>
              {t.common.cancel}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
