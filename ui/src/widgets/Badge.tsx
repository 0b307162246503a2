export type BadgeState = "idle" | "connecting" | "active";

export function Badge({ state, text }: { state: BadgeState; text: string }) {
  return (
    <span className={`badge ${state}`}>
      <span className="dot" aria-hidden="true" />
      {text}
    </span>
  );
}
