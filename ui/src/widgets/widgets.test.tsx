import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { appSettingsStore } from "../stores/appSettings";
import { removeSender, setStreamError, streamStore } from "../stores/stream";
import { virtualMicStore } from "../stores/virtualMic";
import { CommitField } from "./CommitField";
import { Dialog } from "./Dialog";
import { VolumeSlider } from "./sliders";
import { TOAST_MS, Toast } from "./Toast";

function Opener({ name, children }: { name: string; children?: (close: () => void) => React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>{`open ${name}`}</button>
      {open && (
        <Dialog title={name} onClose={() => setOpen(false)}>
          {children?.(() => setOpen(false))}
        </Dialog>
      )}
    </>
  );
}

describe("dialog frame", () => {
  test("Escape closes only the top dialog, then the other; focus goes back to each opener", () => {
    render(<Opener name="device">{() => <Opener name="pairing" />}</Opener>);
    const outer = screen.getByText("open device");
    outer.focus();
    fireEvent.click(outer);
    const inner = screen.getByText("open pairing");
    inner.focus();
    fireEvent.click(inner);
    expect(screen.getAllByRole("dialog")).toHaveLength(2);
    expect(screen.getByRole("dialog", { name: "pairing" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getAllByRole("dialog")[1]);

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("heading").textContent).toBe("device");
    expect(document.activeElement).toBe(screen.getByText("open pairing"));

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryAllByRole("dialog")).toHaveLength(0);
    expect(document.activeElement).toBe(screen.getByText("open device"));
  });

  test("a click on the backdrop closes it; a click inside, or a press inside released outside, does not", () => {
    render(<Opener name="one">{() => <p>inside</p>}</Opener>);
    fireEvent.click(screen.getByText("open one"));
    const click = (down: Element, up: Element) => {
      fireEvent.pointerDown(down);
      fireEvent.click(up);
    };
    click(screen.getByText("inside"), screen.getByText("inside"));
    expect(screen.queryAllByRole("dialog")).toHaveLength(1);
    // A text selection that ends on the backdrop: the click lands on the backdrop.
    click(screen.getByText("inside"), screen.getByRole("dialog").parentElement!);
    expect(screen.queryAllByRole("dialog")).toHaveLength(1);
    click(screen.getByRole("dialog").parentElement!, screen.getByRole("dialog").parentElement!);
    expect(screen.queryAllByRole("dialog")).toHaveLength(0);
  });
});

describe("commit-on-blur field", () => {
  function Field({ onCommit, initial = "Desk" }: { onCommit: (v: string) => void; initial?: string }) {
    const [value, setValue] = useState(initial);
    return (
      <CommitField
        aria-label="name"
        value={value}
        onCommit={(v) => {
          onCommit(v);
          setValue(v);
        }}
      />
    );
  }

  test.each([
    ["Enter", (f: HTMLElement) => fireEvent.keyDown(f, { key: "Enter" })],
    ["blur", (f: HTMLElement) => fireEvent.blur(f)],
  ])("commits once on %s", (_name, leave) => {
    const onCommit = vi.fn();
    render(<Field onCommit={onCommit} />);
    const field = screen.getByLabelText("name") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Kitchen" } });
    expect(field.value).toBe("Kitchen");
    leave(field);
    fireEvent.blur(field);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onCommit).toHaveBeenCalledTimes(1);
    expect(onCommit).toHaveBeenCalledWith("Kitchen");
    expect(field.value).toBe("Kitchen");
  });

  test("commits its pending text when it goes away", () => {
    const onCommit = vi.fn();
    const { unmount } = render(<Field onCommit={onCommit} />);
    fireEvent.change(screen.getByLabelText("name"), { target: { value: "Attic" } });
    unmount();
    expect(onCommit).toHaveBeenCalledTimes(1);
    expect(onCommit).toHaveBeenCalledWith("Attic");
  });

  test("never commits an unchanged text", () => {
    const onCommit = vi.fn();
    const { unmount } = render(<Field onCommit={onCommit} />);
    const field = screen.getByLabelText("name");
    fireEvent.blur(field);
    fireEvent.change(field, { target: { value: "Desk2" } });
    fireEvent.change(field, { target: { value: "Desk" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    unmount();
    expect(onCommit).not.toHaveBeenCalled();
  });
});

describe("volume slider", () => {
  test("a drag from 100 to 120 previews every step and commits 1.2 once", () => {
    const onPreview = vi.fn();
    const onCommit = vi.fn();
    render(<VolumeSlider label="Desk volume" volume={1} onPreview={onPreview} onCommit={onCommit} />);
    const slider = screen.getByLabelText("Desk volume");
    fireEvent.pointerDown(slider);
    for (let v = 101; v <= 120; v++) fireEvent.change(slider, { target: { value: String(v) } });
    expect(screen.getByText("120%")).toBeTruthy();
    expect(slider.getAttribute("aria-valuetext")).toBe("120%");
    fireEvent.pointerUp(slider);
    fireEvent.blur(slider);
    expect(onPreview).toHaveBeenCalledTimes(20);
    expect(onPreview.mock.calls.map((c) => c[0])).toEqual(Array.from({ length: 20 }, (_, i) => (101 + i) / 100));
    expect(onCommit).toHaveBeenCalledTimes(1);
    expect(onCommit).toHaveBeenCalledWith(1.2);
  });

  test("a click on the current value commits nothing; the slider follows a new given value", () => {
    const onCommit = vi.fn();
    const { rerender } = render(<VolumeSlider label="v" volume={0.5} onPreview={() => {}} onCommit={onCommit} />);
    const slider = screen.getByLabelText("v");
    fireEvent.pointerDown(slider);
    fireEvent.change(slider, { target: { value: "50" } });
    fireEvent.pointerUp(slider);
    expect(onCommit).not.toHaveBeenCalled();
    rerender(<VolumeSlider label="v" volume={0} onPreview={() => {}} onCommit={onCommit} />);
    expect(screen.getByText("0%")).toBeTruthy();
  });
});

describe("toast", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setStreamError(null);
    virtualMicStore.set({ error: null });
    appSettingsStore.set({ error: null });
  });
  afterEach(() => {
    vi.useRealTimers();
    delete window.quorbel;
  });

  const shown = () => screen.queryByRole("alert")?.querySelector(".message")?.textContent ?? null;

  test("shows the stream error first, then the virtual microphone's, then the settings'; dismiss clears all", () => {
    render(<Toast />);
    act(() => appSettingsStore.set({ error: "settings failed" }));
    expect(shown()).toBe("settings failed");
    act(() => virtualMicStore.set({ error: "mic failed" }));
    expect(shown()).toBe("mic failed");
    act(() => setStreamError("stream failed"));
    expect(shown()).toBe("stream failed");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(shown()).toBeNull();
    expect([streamStore.get().error, virtualMicStore.get().error, appSettingsStore.get().error]).toEqual([null, null, null]);
  });

  test("a new message restarts the 10 000 ms; the time out clears all three", () => {
    render(<Toast />);
    act(() => setStreamError("first"));
    act(() => vi.advanceTimersByTime(6000));
    act(() => setStreamError("second"));
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(shown()).toBe("second");
    act(() => appSettingsStore.set({ error: "hidden behind" }));
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toBeNull();
    expect(appSettingsStore.get().error).toBeNull();
  });

  test("one failure twice is shown twice", async () => {
    window.quorbel = { call: vi.fn(() => Promise.reject("Lock error: poisoned")) };
    render(<Toast />);
    await act(() => removeSender("tx-1"));
    expect(shown()).toBe("Lock error: poisoned");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(shown()).toBeNull();
    await act(() => removeSender("tx-1"));
    expect(shown()).toBe("Lock error: poisoned");
    act(() => vi.advanceTimersByTime(6000));
    act(() => setStreamError("Lock error: poisoned"));
    act(() => vi.advanceTimersByTime(6000));
    expect(shown()).toBe("Lock error: poisoned");
  });
});

describe("language change", () => {
  test("an open dialog redraws in the new language at once, and the choice is stored", async () => {
    const { changeLanguage, currentLanguage } = await import("../messages");
    const calls: unknown[] = [];
    window.quorbel = { call: (command: string, args?: Record<string, unknown>) => (calls.push([command, args]), Promise.resolve(null)) };
    render(<Opener name="settings" />);
    fireEvent.click(screen.getByText("open settings"));
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
    act(() => changeLanguage("pt-BR"));
    expect(screen.getByRole("button", { name: "Fechar" })).toBeTruthy();
    expect(document.documentElement.lang).toBe("pt-BR");
    expect(localStorage.getItem("language")).toBe("pt-BR");
    expect(calls).toContainEqual(["set_language", { language: "pt-BR" }]);
    act(() => changeLanguage("system"));
    expect(localStorage.getItem("language")).toBe("system");
    expect(currentLanguage()).toBe(navigator.language.toLowerCase().startsWith("pt") ? "pt-BR" : "en");
    delete window.quorbel;
  });
});
