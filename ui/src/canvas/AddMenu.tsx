// The toolbar's add menu: a drop-down on wide windows, a bottom sheet over a dimmed backdrop
// on narrow ones. It closes on a press outside it, on Escape, on Cancel and when an item is
// picked; picking closes it first and then adds the endpoint. From the keyboard it is a menu
// like any other: opening focuses an item, the arrow keys (and Home, End) move between the
// items, Escape closes it and gives the focus back to "Add", and Tab out of it closes it.
import { useEffect, useRef, useState, type FocusEvent, type KeyboardEvent as ReactKeyboardEvent } from "react";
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
  // Which item takes the focus when the menu opens: the first, or the last (Up on "Add").
  const [startAt, setStartAt] = useState<"first" | "last">("first");
  const root = useRef<HTMLDivElement>(null);
  const sheet = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const menuItems = () => [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];

  useEffect(() => {
    if (!open) return;
    const list = menuItems();
    (startAt === "last" ? list.at(-1) : list[0])?.focus();
  }, [open, startAt]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close(true);
      }
    };
    const onPress = (e: PointerEvent) => {
      const target = e.target as globalThis.Node | null;
      // The narrow sheet's dimmed backdrop lies inside the menu's element but is outside it.
      const inside = [button.current, menu.current?.closest(".add-dropdown"), sheet.current];
      if (target && inside.some((el) => el?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [open]);

  // Focus goes back to "Add" first, so the dialog the add opens gives it back there.
  const pick = (add: () => void) => {
    close(true);
    add();
  };
  const openWith = (at: "first" | "last") => {
    setStartAt(at);
    setOpen(true);
  };
  const onMenuKey = (e: ReactKeyboardEvent) => {
    const list = menuItems();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const next =
      e.key === "ArrowDown" ? (at + 1) % list.length
      : e.key === "ArrowUp" ? (at <= 0 ? list.length - 1 : at - 1)
      : e.key === "Home" ? 0
      : e.key === "End" ? list.length - 1
      : null;
    if (next === null) return;
    e.preventDefault();
    list[next]?.focus();
  };
  const onButtonKey = (e: ReactKeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    openWith(e.key === "ArrowUp" ? "last" : "first");
  };
  // Tab (or anything else) taking the focus out of the menu closes it.
  const onFocusLeave = (e: FocusEvent) => {
    const to = e.relatedTarget as globalThis.Node | null;
    if (open && to && !root.current?.contains(to)) setOpen(false);
  };
  const entries = [
    { icon: <ArrowUp size={18} aria-hidden="true" />, name: t.addMenu.sender, hint: t.addMenu.senderHint, add: onAddSender },
    { icon: <ArrowDown size={18} aria-hidden="true" />, name: t.addMenu.receiver, hint: t.addMenu.receiverHint, add: onAddReceiver },
  ];
  const items = (
    <div className="add-items" role="menu" aria-label={t.common.add} ref={menu} onKeyDown={onMenuKey}>
      {entries.map((e) => (
        <button key={e.name} type="button" role="menuitem" tabIndex={-1} className="add-item" onClick={() => pick(e.add)}>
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
    <div className="add-menu" ref={root} onBlur={onFocusLeave}>
      <button
        ref={button}
        type="button"
        className="button toolbar-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => (open ? setOpen(false) : openWith("first"))}
        onKeyDown={onButtonKey}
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
            <button type="button" className="button add-cancel" onClick={() => close(true)}>
              {t.common.cancel}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
