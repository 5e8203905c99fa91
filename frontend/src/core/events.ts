// One `listen` per event name, fanned out to any number of subscribers, so panels can come
// and go without each holding its own transport subscription.
import { listen } from "./bridge";
import { showError } from "./messages";
import { errorText } from "./errors";

type Handler<T> = (payload: T, event: string) => void;

const handlers = new Map<string, Set<Handler<unknown>>>();
const subscriptions = new Map<string, Promise<unknown>>();

function subscribe(event: string): Promise<unknown> {
  let pending = subscriptions.get(event);
  if (!pending) {
    pending = listen<unknown>(event, ({ event: name, payload }) => {
      for (const h of handlers.get(event) ?? []) {
        try {
          h(payload, name);
        } catch (e) {
          showError(`A panel failed on the event ${name}: ${errorText(e)}`);
        }
      }
    });
    subscriptions.set(event, pending);
  }
  return pending;
}

// Calls `handler` for each `event`; the returned function stops it.
export function on<T>(event: string, handler: Handler<T>): () => void {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(handler as Handler<unknown>);
  void subscribe(event).catch((e) => showError(`Could not listen to ${event}: ${errorText(e)}`));
  return () => set!.delete(handler as Handler<unknown>);
}

// Resolves once the transport has taken every subscription made so far.
export function subscribed(): Promise<unknown[]> {
  return Promise.all(subscriptions.values());
}
