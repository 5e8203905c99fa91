import "./style.css";
import { available, invoke, listen } from "./bridge";

// Events the core announces; the page shows each as it arrives.
const EVENTS = [
  "open-files-requested",
  "deeplink-requested",
  "fs:changes",
  "indexing:progress",
  "indexing:stats",
  "indexing:document-embedded",
  "indexing:settings-changed",
  "local-engine:status",
  "models:download-progress",
  "prompts:reloaded",
  "menu:command",
  "tavvels:batch_progress",
  "tavvels:batch_chunk_result",
];

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<HTMLElementTagNameMap[K]> = {},
  children: (Node | string)[] = [],
): HTMLElementTagNameMap[K] {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function render(root: HTMLElement): void {
  const command = element("input", { id: "command", value: "drain_pending_open_files", spellcheck: false });
  const args = element("textarea", { id: "args", value: "{}", rows: 4, spellcheck: false });
  const run = element("button", { id: "invoke", type: "submit", textContent: "Invoke" });
  const answer = element("pre", { id: "answer", className: "answer" });
  const events = element("ol", { id: "events", className: "events" });
  const status = element("p", { id: "status", className: "status" });

  const form = element("form", { className: "invoke" }, [
    element("label", {}, ["Command", command]),
    element("label", {}, ["Arguments (JSON)", args]),
    run,
  ]);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    answer.dataset.state = "pending";
    answer.textContent = "…";
    let parsed: Record<string, unknown>;
    try {
      parsed = JSON.parse(args.value || "{}");
    } catch (e) {
      answer.dataset.state = "error";
      answer.textContent = `The arguments are not valid JSON: ${String(e)}`;
      return;
    }
    try {
      const value = await invoke<unknown>(command.value.trim(), parsed);
      answer.dataset.state = "ok";
      answer.textContent = JSON.stringify(value, null, 2);
    } catch (e) {
      answer.dataset.state = "error";
      answer.textContent = typeof e === "string" ? e : String(e);
    }
  });

  root.append(
    element("header", {}, [element("h1", { textContent: "tavvel" }), status]),
    element("main", {}, [
      element("section", {}, [element("h2", { textContent: "Run a command" }), form, answer]),
      element("section", {}, [element("h2", { textContent: "Events" }), events]),
    ]),
  );

  if (!available()) {
    status.textContent = "Not connected to the Tavvel core.";
    return;
  }
  status.textContent = "Connected.";
  const subscriptions = EVENTS.map((name) =>
    listen<unknown>(name, ({ event, payload }) => {
      const item = element("li", {}, [
        element("span", { className: "event-name", textContent: event }),
        element("code", { textContent: JSON.stringify(payload) }),
      ]);
      item.dataset.event = event;
      events.append(item);
    }),
  );
  Promise.all(subscriptions).then(
    () => (document.body.dataset.ready = "true"),
    (e) => (status.textContent = `Could not listen to events: ${String(e)}`),
  );
}

render(document.getElementById("app")!);
