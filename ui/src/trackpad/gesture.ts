// The trackpad surface's gestures: one finger moves, a short still touch clicks (the button
// by the number of fingers), two fingers scroll, and a touch soon after a one-finger tap that
// moves far enough drags with the left button. Pure: the clock, the frame scheduler and the
// output are given, so the rules can be checked step by step.
import { BUTTON_LEFT, BUTTON_MIDDLE, BUTTON_RIGHT, type Output } from "./output";

export const TAP_MS = 220;
export const TAP_TRAVEL_PER_FINGER = 8;
export const DRAG_WINDOW_MS = 300;
export const DRAG_THRESHOLD = 8;
export const MOTION_GAIN = 1.2;
export const SCROLL_FACTOR = 3 / 2;

/** Extra factor for a step of `d` pixels on one axis: faster strokes travel further. */
export function acceleration(d: number): number {
  return 1 + Math.min(Math.abs(d) / 10, 2.5);
}

export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

export const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(() => callback()),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export class GestureEngine {
  private readonly pointers = new Map<number, { x: number; y: number }>();
  private start = 0;
  private most = 0;
  private travel = 0;
  /** When the last one-finger tap ended; null for none. */
  private lastTap: number | null = null;
  private dragging = false;
  private candidate = false;
  private motionX = 0;
  private motionY = 0;
  private scrollX = 0;
  private scrollY = 0;
  private frame: number | null = null;

  constructor(
    private readonly output: Output,
    private readonly now: () => number,
    private readonly frames: FrameScheduler = animationFrames,
  ) {}

  down(id: number, x: number, y: number): void {
    if (this.pointers.has(id)) return;
    this.pointers.set(id, { x, y });
    if (this.pointers.size === 1) {
      this.start = this.now();
      this.most = 1;
      this.travel = 0;
      this.candidate = this.lastTap !== null && this.start - this.lastTap < DRAG_WINDOW_MS;
    } else {
      this.most = Math.max(this.most, this.pointers.size);
      this.candidate = false;
    }
  }

  move(id: number, x: number, y: number): void {
    const last = this.pointers.get(id);
    if (!last) return;
    const dx = x - last.x;
    const dy = y - last.y;
    this.pointers.set(id, { x, y });
    this.travel += Math.hypot(dx, dy);
    if (this.pointers.size === 1) {
      if (this.candidate && !this.dragging && this.travel > DRAG_THRESHOLD) {
        this.dragging = true;
        this.output.send({ kind: "button", code: BUTTON_LEFT, pressed: true });
      }
      this.motionX += dx * MOTION_GAIN * acceleration(dx);
      this.motionY += dy * MOTION_GAIN * acceleration(dy);
      this.schedule();
    } else if (this.pointers.size === 2) {
      // Content follows the fingers vertically; horizontally the wheel runs the other way.
      this.scrollX += -dx * SCROLL_FACTOR;
      this.scrollY += dy * SCROLL_FACTOR;
      this.schedule();
    }
  }

  /** Pointer up and pointer cancel end a pointer the same way. */
  up(id: number): void {
    if (!this.pointers.delete(id)) return;
    if (this.pointers.size > 0) return;
    if (this.dragging) {
      this.dragging = false;
      this.output.send({ kind: "button", code: BUTTON_LEFT, pressed: false });
      this.lastTap = null;
      return;
    }
    const now = this.now();
    if (now - this.start <= TAP_MS && this.travel <= TAP_TRAVEL_PER_FINGER * this.most) {
      this.output.click(this.most === 1 ? BUTTON_LEFT : this.most === 2 ? BUTTON_RIGHT : BUTTON_MIDDLE);
      this.lastTap = this.most === 1 ? now : null;
    }
  }

  /** Sends what moved since the last frame: at most one motion and one scroll. */
  flush(): void {
    this.frame = null;
    if (this.motionX !== 0 || this.motionY !== 0) {
      this.output.send({ kind: "motion", dx: this.motionX, dy: this.motionY });
    }
    if (this.scrollX !== 0 || this.scrollY !== 0) {
      this.output.send({ kind: "scroll", dx: this.scrollX, dy: this.scrollY });
    }
    this.motionX = this.motionY = this.scrollX = this.scrollY = 0;
  }

  /**
   * The overlay is closing (or its target's link went down): a flush still waiting for its
   * frame is dropped with what it would have sent, and a drag in progress lets go of the left
   * button, which would otherwise stay down on the target.
   */
  close(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.motionX = this.motionY = this.scrollX = this.scrollY = 0;
    this.pointers.clear();
    if (this.dragging) {
      this.dragging = false;
      this.output.send({ kind: "button", code: BUTTON_LEFT, pressed: false });
    }
  }

  private schedule(): void {
    if (this.frame === null) this.frame = this.frames.request(() => this.flush());
  }
}
