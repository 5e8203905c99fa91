// The developer panel: run any command by name, send a message on a hub channel as a panel
// would (e.g. `run-tavvel` as the tree's menu sends it), and watch the events the core
// announces. The element ids (command, args, invoke, answer, events, status, hub-channel,
// hub-payload, hub-send) are what the window tests drive; keep them. It is a tool, not part of the daily work: out of sight unless the
// installation's settings row `developer_panel` is "true" (or there is no core to talk to).
import { invoke } from "../core/bridge";
import { getSetting } from "../core/api/settings";
import { element } from "../core/dom";
import { errorText } from "../core/errors";
import { on } from "../core/events";
import type { Channel, Channels, Hub } from "../core/hub";
import type { Panel } from "../core/workbench";
import "./developer.css";

export const DEVELOPER_SETTING = "developer_panel";

export const ANNOUNCED_EVENTS = [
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

export function developerPanel(connected: boolean): Panel {
  return {
    id: "developer",
    title: "Developer",
    slot: "developer",
    mount(host, hub) {
      const command = element("input", { id: "command", value: "drain_pending_open_files", spellcheck: false });
      const args = element("textarea", { id: "args", value: "{}", rows: 3, spellcheck: false });
      const run = element("button", { id: "invoke", type: "submit", textContent: "Invoke" });
      const answer = element("pre", { id: "answer", className: "answer" });
      answer.setAttribute("aria-live", "polite");
      const events = element("ol", { id: "events", className: "events" });
      const status = element("p", { id: "status", className: "status" });

      const form = element("form", { className: "invoke" }, [
        element("label", {}, ["Command", command]),
        element("label", {}, ["Arguments (JSON)", args]),
        run,
      ]);

      // Errors are shown inline in the answer: this form is where one looks at them.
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
          answer.textContent = errorText(e);
        }
      });

      const channel = element("input", { id: "hub-channel", value: "run-tavvel", spellcheck: false });
      const payload = element("textarea", { id: "hub-payload", value: "null", rows: 2, spellcheck: false });
      const send = element("button", { id: "hub-send", type: "submit", textContent: "Send" });
      const hubForm = element("form", { className: "invoke" }, [
        element("label", {}, ["Hub channel", channel]),
        element("label", {}, ["Message (JSON)", payload]),
        send,
      ]);
      hubForm.addEventListener("submit", (event) => {
        event.preventDefault();
        try {
          const message = JSON.parse(payload.value || "null") as unknown;
          sendOn(hub, channel.value.trim() as Channel, message);
          answer.dataset.state = "ok";
          answer.textContent = `Sent on ${channel.value.trim()}.`;
        } catch (e) {
          answer.dataset.state = "error";
          answer.textContent = `The message is not valid JSON: ${String(e)}`;
        }
      });

      // Closed unless the page has no core to talk to: it is a tool, not part of the daily work.
      const details = element("details", { open: !connected, className: "developer" }, [
        element("summary", {}, ["Developer ", status]),
        element("div", { className: "developer-body" }, [
          element("div", { className: "developer-run" }, [form, hubForm, answer]),
          element("div", { className: "developer-events" }, [events]),
        ]),
      ]);
      host.append(details);

      if (!connected) {
        status.textContent = "Not connected to the Tavvel core.";
        return;
      }
      status.textContent = "Connected.";
      // Mounted all the same, so that the events seen so far are there once it is shown.
      host.hidden = true;
      // An unreadable row leaves it out of sight.
      getSetting(DEVELOPER_SETTING, { inline: true }).then(
        (value) => (host.hidden = value !== "true"),
        () => undefined,
      );
      for (const name of ANNOUNCED_EVENTS) {
        on<unknown>(name, (payload, event) => {
          const item = element("li", { dataset: { event } }, [
            element("span", { className: "event-name", textContent: event }),
            element("code", { textContent: JSON.stringify(payload) }),
          ]);
          events.append(item);
        });
      }
    },
  };
}

// A message typed by hand: its shape is the sender's to get right, as for any panel.
function sendOn(hub: Hub, channel: Channel, message: unknown): void {
  hub.send(channel, message as Channels[typeof channel]);
}
