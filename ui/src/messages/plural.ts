// The one plural rule both tables use: exactly 1 is singular, every other count
// (0 included) plural.
export function plural<T>(count: number, one: T, other: T): T {
  return count === 1 ? one : other;
}
