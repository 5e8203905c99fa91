// The document chat: one conversation per document, keyed by the id in its front matter,
// loaded and saved through the history commands. A message is saved before it is sent and
// shows at once with a working state; the reply shows when it arrives (nothing streams).
// Images go up first and travel by id; Stop asks the core to end the turn. The reply's
// tool results act in the window: an edit review taken as one editor transaction, markers,
// the traffic light, the plan, and questions answered as the next message.
import { openAddress } from "../../core/api/app";
import {
  cancelChat,
  chatDocumentWithTools,
  getChatMessages,
  saveChatAttachment,
  saveChatMessage,
  searchChatMessages,
  type AttachmentRef,
  type ChatMessageRecord,
  type ChatReply,
  type UserContext,
} from "../../core/api/chat";
import { readDocumentFile } from "../../core/api/documents";
import { getFileInfo } from "../../core/api/workspace";
import { ignoreShown } from "../../core/command";
import { clear, element } from "../../core/dom";
import { markdownNodes } from "../../core/markdown-dom";
import { errorText } from "../../core/errors";
import type { ActiveDocument, EditorAccess, Hub } from "../../core/hub";
import { rfc3339ToMs } from "../../core/time";
import type { Panel } from "../../core/workbench";
import { applyMutations, charOfUtf16, utf16OfByte, utf16OfChar } from "./mutations";
import { answerMessage, consentAllowed, consentTokenOf, payloadOf, updatePlan, type MarkerItem, type Payload, type Plan } from "./tool-payloads";
import "./chat.css";

const STATUS_WORDS: Record<string, string> = {
  waiting_for_user: "Waiting for your answer",
  error: "The turn ended with an error",
  cancelled: "Stopped",
};
const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"];

export function chatPanel(): Panel {
  return {
    id: "chat",
    title: "Chat",
    slot: "details",
    mount(host, hub) {
      new Chat(host, hub);
    },
  };
}

// The id in the front matter ("id: doc_..."), else none.
export function frontMatterId(text: string): string | null {
  const lines = text.split("\n", 200);
  if (lines[0]?.replace(/\r$/, "").trimEnd() !== "---") return null;
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i]!.replace(/\r$/, "");
    if (/^(---|\.\.\.)\s*$/.test(line)) return null;
    const m = /^id:\s*["']?([^"'\s#]+)["']?\s*$/.exec(line);
    if (m) return m[1]!;
  }
  return null;
}

function titleOf(path: string, text: string): string {
  const heading = /^#\s+(.+)$/m.exec(text);
  return heading ? heading[1]!.trim() : (path.split("/").pop() ?? path);
}

interface Conversation {
  documentId: string;
  path: string;
}

class Chat {
  private editor: EditorAccess | null = null;
  private conversation: Conversation | null = null;
  private running = false;
  private attachments: AttachmentRef[] = [];
  private plan: Plan | null = null;
  private readonly log = element("ol", { className: "chat-log", id: "chat-log" });
  private readonly input = element("textarea", { className: "chat-input", id: "chat-input", rows: 3 });
  private readonly sendButton = element("button", { type: "button", id: "chat-send", textContent: "Send" });
  private readonly stopButton = element("button", { type: "button", id: "chat-stop", textContent: "Stop", hidden: true });
  private readonly picker = element("input", { type: "file", id: "chat-attach-file", accept: IMAGE_TYPES.join(","), multiple: true });
  private readonly chips = element("ul", { className: "chat-attachments", id: "chat-attachments" });
  private readonly search = element("input", { type: "search", id: "chat-search", placeholder: "Search this conversation" });
  private readonly hits = element("ul", { className: "chat-hits", id: "chat-hits" });
  private readonly planView = element("div", { className: "chat-plan", id: "chat-plan", hidden: true });
  private readonly empty = element("p", { className: "empty", textContent: "Open a document to chat about it." });

  constructor(host: HTMLElement, hub: Hub) {
    this.input.setAttribute("aria-label", "Message");
    this.picker.setAttribute("aria-label", "Attach images");
    this.search.setAttribute("aria-label", "Search the chat history");
    this.log.setAttribute("aria-live", "polite");
    const form = element("div", { className: "chat-compose" }, [
      element("div", { className: "chat-buttons" }, [this.sendButton, this.stopButton, this.picker]),
      this.chips,
      this.input,
    ]);
    host.append(
      element("header", { className: "panel-header" }, [element("h2", { textContent: "Chat" })]),
      element("div", { className: "chat" }, [this.search, this.hits, this.planView, this.empty, this.log, form]),
    );

    this.sendButton.addEventListener("click", () => void this.send(this.input.value));
    this.stopButton.addEventListener("click", () => this.stop());
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        void this.send(this.input.value);
      }
    });
    this.picker.addEventListener("change", () => {
      void this.attach([...(this.picker.files ?? [])]);
      this.picker.value = "";
    });
    this.input.addEventListener("paste", (e) => {
      const files = [...(e.clipboardData?.files ?? [])].filter((f) => IMAGE_TYPES.includes(f.type));
      if (files.length === 0) return;
      e.preventDefault();
      void this.attach(files);
    });
    host.addEventListener("dragover", (e) => e.preventDefault());
    host.addEventListener("drop", (e) => {
      const files = [...(e.dataTransfer?.files ?? [])].filter((f) => IMAGE_TYPES.includes(f.type));
      if (files.length === 0) return;
      e.preventDefault();
      void this.attach(files);
    });
    this.search.addEventListener("keydown", (e) => {
      if (e.key === "Enter") void this.searchHistory(this.search.value);
    });

    hub.on("editor-access", (access) => (this.editor = access));
    hub.on("active-document", (doc) => this.follow(doc));
    this.render();
  }

  private follow(doc: ActiveDocument | null): void {
    if (this.running) return;
    if (!doc) {
      this.conversation = null;
      this.render();
      return;
    }
    const documentId = frontMatterId(doc.text) ?? doc.path;
    if (this.conversation?.documentId === documentId && this.conversation.path === doc.path) return;
    this.conversation = { documentId, path: doc.path };
    this.plan = null;
    this.render();
    void this.load(documentId).catch(ignoreShown);
  }

  private render(): void {
    const has = this.conversation !== null;
    this.empty.hidden = has;
    this.input.disabled = !has || this.running;
    this.sendButton.disabled = !has || this.running;
    this.stopButton.hidden = !this.running;
    this.renderPlan();
  }

  private async load(documentId: string): Promise<void> {
    const records = await getChatMessages(documentId);
    if (this.conversation?.documentId !== documentId) return;
    clear(this.log);
    for (const record of records) {
      if (record.messageType === "user") this.showUser(record.content ?? "", record.attachments ?? [], record.id);
      else this.showStored(record);
    }
  }

  private showUser(text: string, attachments: readonly AttachmentRef[], id: string): HTMLElement {
    const item = element("li", { className: "chat-message chat-user", dataset: { id } }, [element("p", { textContent: text })]);
    if (attachments.length > 0) {
      item.append(element("p", { className: "chat-attached", textContent: attachments.map((a) => a.name ?? a.id).join(", ") }));
    }
    this.log.append(item);
    item.scrollIntoView({ block: "nearest" });
    return item;
  }

  private showStored(record: ChatMessageRecord): void {
    const reply: ChatReply = {
      content: record.content ?? "",
      ...(record.thinking ? { thinking: record.thinking } : {}),
      tool_calls: Array.isArray(record.toolCalls) ? (record.toolCalls as ChatReply["tool_calls"]) : [],
      model: "",
      mutations: [],
      ...(record.status ? { status: record.status as ChatReply["status"] } : {}),
    };
    this.log.append(this.replyView(reply, record.id, false));
  }

  private async attach(files: File[]): Promise<void> {
    for (const file of files) {
      if (!IMAGE_TYPES.includes(file.type)) continue;
      try {
        const saved = await saveChatAttachment(await file.arrayBuffer(), file.type);
        this.attachments.push({ id: saved.id, mime: saved.mime, name: file.name });
      } catch (e) {
        this.notice(`Could not attach ${file.name}: ${errorText(e)}`);
      }
    }
    this.renderChips();
  }

  private renderChips(): void {
    clear(this.chips);
    for (const a of this.attachments) {
      const remove = element("button", { type: "button", textContent: "×", title: `Remove ${a.name ?? a.id}` });
      remove.addEventListener("click", () => {
        this.attachments = this.attachments.filter((x) => x !== a);
        this.renderChips();
      });
      this.chips.append(element("li", { className: "chat-chip", dataset: { id: a.id } }, [a.name ?? a.id, remove]));
    }
  }

  private userContext(text: string): UserContext | undefined {
    const editor = this.editor;
    const selection = editor?.selection();
    if (!editor || !selection) return undefined;
    const context: UserContext = { captured_at: new Date().toISOString() };
    const from = charOfUtf16(text, selection.from);
    const to = charOfUtf16(text, selection.to);
    context.selection = { text: text.slice(selection.from, selection.to), start_offset: from, end_offset: to, is_collapsed: from === to };
    const lineStart = text.lastIndexOf("\n", selection.from - 1) + 1;
    const lineEnd = text.indexOf("\n", selection.from);
    context.focus = { cursor_offset: from, line_preview: text.slice(lineStart, lineEnd < 0 ? text.length : lineEnd) };
    const viewport = editor.viewport();
    if (viewport !== null) context.viewport = { scroll_percentage: viewport };
    if (this.plan) {
      const done = this.plan.steps.filter((s) => s.status === "completed").length;
      context.pending_plan = { title: this.plan.title ?? "Plan", completed_steps: done, total_steps: this.plan.steps.length };
    }
    return context;
  }

  // `consent`: the token of the search consent this message allows.
  private async send(message: string, consent: string | null = null): Promise<void> {
    const conversation = this.conversation;
    const shown = this.editor?.shown();
    if (!conversation || this.running || message.trim() === "") return;
    const text = shown && shown.path === conversation.path ? shown.text : "";
    const attachments = this.attachments;
    const user: ChatMessageRecord = {
      id: crypto.randomUUID(),
      documentId: conversation.documentId,
      messageType: "user",
      createdAt: new Date().toISOString(),
      content: message,
      attachments: attachments.length > 0 ? attachments : null,
      filePath: conversation.path,
    };
    this.running = true;
    this.input.value = "";
    this.attachments = [];
    this.renderChips();
    this.render();
    const userItem = this.showUser(message, attachments, user.id);
    const working = element("li", { className: "chat-message chat-working", id: "chat-working", textContent: "Working…" });
    working.setAttribute("aria-busy", "true");
    this.log.append(working);
    try {
      // The turn is kept even when the answer never comes.
      await saveChatMessage(user, { inline: true });
      const context = this.userContext(text);
      const reply = await chatDocumentWithTools({
        provider: "Local",
        documentId: conversation.documentId,
        message,
        documentContent: text,
        documentTitle: titleOf(conversation.path, text),
        filePath: conversation.path,
        ...(context ? { userContext: context } : {}),
        ...(attachments.length > 0 ? { attachments } : {}),
        ...(consent !== null ? { workspaceSearchConsent: consent } : {}),
      });
      const id = crypto.randomUUID();
      working.replaceWith(this.replyView(reply, id, true, text));
      await saveChatMessage(
        {
          id,
          documentId: conversation.documentId,
          messageType: "assistant",
          createdAt: new Date().toISOString(),
          content: reply.content,
          thinking: reply.thinking ?? null,
          toolCalls: reply.tool_calls,
          resultData: { mutations: reply.mutations, pending_data: reply.pending_data ?? null },
          status: reply.status ?? null,
          filePath: conversation.path,
        },
        { inline: true },
      ).catch((e) => this.notice(`The answer was not saved: ${errorText(e)}`));
      await this.adoptFrontMatter(conversation.path);
    } catch (e) {
      working.replaceWith(element("li", { className: "chat-message chat-error", textContent: errorText(e) }));
    } finally {
      userItem.dataset.sent = "true";
      this.running = false;
      this.render();
      this.input.focus();
    }
  }

  private stop(): void {
    const conversation = this.conversation;
    if (!conversation || !this.running) return;
    this.stopButton.disabled = true;
    void cancelChat(conversation.documentId)
      .catch(ignoreShown)
      .finally(() => (this.stopButton.disabled = false));
  }

  // The memory of the turn may have rewritten the file's front matter: taken in when the
  // body there is the one the editor knows.
  private async adoptFrontMatter(path: string): Promise<void> {
    if (!this.editor || path.startsWith("virtual://")) return;
    try {
      const info = await getFileInfo(path, { inline: true });
      const disk = await readDocumentFile(path, { inline: true });
      this.editor.adopt(path, disk, rfc3339ToMs(info.modifiedAt));
    } catch {
      // The file went meanwhile; the editor's own watcher tells the user.
    }
  }

  private notice(text: string): void {
    this.log.append(element("li", { className: "chat-message chat-error", textContent: text }));
  }

  // `sent`: the document's text the live turn was asked about.
  private replyView(reply: ChatReply, id: string, live: boolean, sent?: string): HTMLElement {
    const item = element("li", { className: "chat-message chat-assistant", dataset: { id, status: reply.status ?? "complete" } });
    const words = reply.status ? STATUS_WORDS[reply.status] : undefined;
    if (words) item.append(element("p", { className: "chat-status", textContent: words }));
    if (reply.thinking) {
      item.append(element("details", { className: "chat-thinking" }, [element("summary", { textContent: "Thinking" }), element("pre", { textContent: reply.thinking })]));
    }
    if (reply.content !== "") item.append(markdownNodes(reply.content, (address) => void openAddress(address).catch(ignoreShown), "chat-markdown", { headingShift: 3 }));
    if (reply.memory_changes && reply.memory_changes.added_rules.length > 0) {
      item.append(element("p", { className: "chat-memory", textContent: `Remembered for this document: ${reply.memory_changes.added_rules.join("; ")}` }));
    }
    if (reply.content_truncation) {
      item.append(element("p", { className: "chat-truncation", textContent: "Part of the document was left out so that the turn fits the model." }));
    }
    for (const call of reply.tool_calls) {
      const payload = payloadOf(call.output);
      if (payload) item.append(this.payloadView(payload, reply, live, consentTokenOf(call, reply.workspace_search_consent), sent));
    }
    return item;
  }

  private payloadView(payload: Payload, reply: ChatReply, live: boolean, consentToken: string | null, sent?: string): HTMLElement {
    switch (payload.kind) {
      case "edit_review":
        return this.reviewView(payload.editCount, payload.summary, reply, live, sent);
      case "markers":
        return this.markersView(payload.items, live);
      case "traffic_light":
        return element("p", { className: `chat-light chat-light-${payload.status}`, textContent: `${payload.status}: ${payload.reason}` });
      case "plan":
        this.plan = payload.plan;
        this.renderPlan();
        return element("p", { className: "chat-note", textContent: "A plan was made." });
      case "plan_update":
        if (this.plan) this.plan = updatePlan(this.plan, payload.updates);
        this.renderPlan();
        return element("p", { className: "chat-note", textContent: "The plan was updated." });
      case "choice":
        return this.choiceView(payload.choice, live, consentToken);
    }
  }

  private reviewView(count: number, summary: string, reply: ChatReply, live: boolean, sent?: string): HTMLElement {
    const box = element("div", { className: "chat-review" }, [element("p", { textContent: `${count} ${count === 1 ? "edit" : "edits"} proposed: ${summary}` })]);
    if (!live || reply.mutations.length === 0) return box;
    const path = this.conversation?.path;
    const accept = element("button", { type: "button", className: "chat-accept", textContent: "Accept edits" });
    const reject = element("button", { type: "button", className: "chat-reject", textContent: "Reject" });
    const done = (text: string) => {
      accept.remove();
      reject.remove();
      box.append(element("p", { className: "chat-note", textContent: text }));
    };
    accept.addEventListener("click", () => {
      const shown = this.editor?.shown();
      if (!shown || shown.path !== path) return done("The document is no longer shown; nothing was changed.");
      const applied = applyMutations(shown.text, reply.mutations, sent);
      if (!applied.ok) return done(`The edits no longer fit the document: ${applied.error}`);
      done(this.editor!.transact(shown.path, applied.steps) ? "Accepted." : "The document is no longer shown; nothing was changed.");
    });
    reject.addEventListener("click", () => done("Rejected."));
    box.append(accept, reject);
    return box;
  }

  private markersView(items: MarkerItem[], live: boolean): HTMLElement {
    const list = element("ul", { className: "chat-markers" });
    // A fresh answer's markers are drawn in the editor too, where the edits since move them.
    const shown = this.editor?.shown();
    if (live && shown && shown.path === this.conversation?.path) {
      const drawn = items.flatMap((m) => {
        const range = this.rangeOf(m, shown.text);
        const kind = ["red", "yellow", "green"].includes(m.color) ? m.color : "note";
        return range ? [{ ...range, kind, title: m.comment ? `${m.label} — ${m.comment}` : m.label }] : [];
      });
      this.editor!.markers.set("chat", shown.path, drawn);
    }
    for (const m of items) {
      const button = element("button", { type: "button", textContent: m.comment ? `${m.label} — ${m.comment}` : m.label });
      button.dataset.color = m.color;
      button.addEventListener("click", () => this.reveal(m));
      const item = element("li", { className: "chat-marker" }, [button]);
      // The colour as the tool resolved it (a name or a hex value), never as markup.
      item.style.borderLeft = `4px solid ${CSS.supports("color", m.color) ? m.color : "currentColor"}`;
      list.append(item);
    }
    return list;
  }

  private rangeOf(m: MarkerItem, text: string): { from: number; to: number } | null {
    if (m.charRange) return { from: utf16OfChar(text, m.charRange.from), to: utf16OfChar(text, m.charRange.to) };
    const first = m.byteRanges?.[0];
    if (first) return { from: utf16OfByte(text, first.from), to: utf16OfByte(text, first.to) };
    const at = m.textMatch ? text.indexOf(m.textMatch) : -1;
    return at >= 0 ? { from: at, to: at + m.textMatch!.length } : null;
  }

  private reveal(m: MarkerItem): void {
    const shown = this.editor?.shown();
    if (!shown) return;
    const range = this.rangeOf(m, shown.text);
    if (range) this.editor!.select(range.from, range.to);
  }

  private choiceView(choice: Extract<Payload, { kind: "choice" }>["choice"], live: boolean, consentToken: string | null): HTMLElement {
    const box = element("div", { className: "chat-choice" });
    if (choice.context) box.append(element("p", { textContent: choice.context }));
    for (const prompt of choice.prompts) {
      box.append(element("p", { className: "chat-question", textContent: prompt.question }));
      const row = element("div", { className: "chat-options" });
      for (const option of prompt.options ?? []) {
        const button = element("button", { type: "button", textContent: option.label, disabled: !live });
        if (option.description) button.title = option.description;
        button.dataset.value = option.value;
        button.addEventListener("click", () => {
          for (const b of row.querySelectorAll("button")) b.disabled = true;
          void this.send(answerMessage(prompt, option, consentToken), consentAllowed(prompt, option, consentToken));
        });
        row.append(button);
      }
      box.append(row);
    }
    return box;
  }

  private renderPlan(): void {
    const plan = this.plan;
    this.planView.hidden = !plan;
    clear(this.planView);
    if (!plan) return;
    if (plan.title) this.planView.append(element("p", { className: "chat-plan-title", textContent: plan.title }));
    const list = element("ul");
    for (const step of plan.steps) {
      const box = element("input", { type: "checkbox", checked: step.status === "completed", disabled: true });
      list.append(element("li", { dataset: { status: step.status } }, [box, ` ${step.description}`, step.result ? ` — ${step.result}` : null]));
    }
    this.planView.append(list);
  }

  private async searchHistory(query: string): Promise<void> {
    clear(this.hits);
    if (query.trim() === "" || !this.conversation) return;
    const found = await searchChatMessages(query, this.conversation.documentId);
    if (found.length === 0) {
      this.hits.append(element("li", { className: "empty", textContent: "Nothing found." }));
      return;
    }
    for (const hit of found) {
      const button = element("button", { type: "button", textContent: hit.message.content ?? "" });
      button.addEventListener("click", () => {
        const shown = this.log.querySelector<HTMLElement>(`[data-id="${CSS.escape(hit.message.id)}"]`);
        shown?.scrollIntoView({ block: "center" });
        shown?.classList.add("chat-found");
      });
      this.hits.append(element("li", { className: "chat-hit" }, [button]));
    }
  }
}
