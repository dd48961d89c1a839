#include "qxport_script.h"

#include <cstring>
#include <map>
#include <memory>

#include "qxport_transport.h"

namespace qxtest {

// Each part becomes one piece with result 0, in list order. Pieces({"ab", "c"}) therefore takes
// two reads with enough room, and an empty part makes one read succeed with no bytes.
Answer Pieces(std::initializer_list<std::string> parts) {
    Answer a;
    for (const std::string& p : parts) a.pieces.push_back(Piece{0, p});
    return a;
}

void ScriptPort::SetCheckAnswer(int answer) {
    qx::LockGuard g(m_lock);
    m_checkAnswer = answer;
}
void ScriptPort::SetOpenResult(long rc) {
    qx::LockGuard g(m_lock);
    m_openResult = rc;
}
void ScriptPort::SetSetupResult(long rc) {
    qx::LockGuard g(m_lock);
    m_setupResult = rc;
}
void ScriptPort::SetCloseResult(long rc) {
    qx::LockGuard g(m_lock);
    m_closeResult = rc;
}
void ScriptPort::SetPurgeResult(long rc) {
    qx::LockGuard g(m_lock);
    m_purgeResult = rc;
}
void ScriptPort::FailReadAt(int nth, long rc) {
    qx::LockGuard g(m_lock);
    m_readsUntilFailure = nth;
    m_readFailure = rc;
}
void ScriptPort::SetLastError(long e) {
    qx::LockGuard g(m_lock);
    m_lastError = e;
}
void ScriptPort::QueueWriteResult(long rc) {
    qx::LockGuard g(m_lock);
    m_writeResults.push_back(rc);
}
void ScriptPort::QueueAnswer(const Answer& answer) {
    qx::LockGuard g(m_lock);
    m_answers.push_back(answer);
}
void ScriptPort::SetResponder(std::function<Answer(const std::string&)> responder) {
    qx::LockGuard g(m_lock);
    m_responder = std::move(responder);
}

std::vector<Call> ScriptPort::Calls() const {
    qx::LockGuard g(m_lock);
    return m_calls;
}
std::vector<std::string> ScriptPort::Writes() const {
    qx::LockGuard g(m_lock);
    std::vector<std::string> w;
    for (const Call& c : m_calls)
        if (c.kind == Call::kWrite) w.push_back(c.bytes);
    return w;
}
int ScriptPort::CountCalls(Call::Kind kind) const {
    qx::LockGuard g(m_lock);
    int n = 0;
    for (const Call& c : m_calls)
        if (c.kind == kind) ++n;
    return n;
}
void ScriptPort::ClearCalls() {
    qx::LockGuard g(m_lock);
    m_calls.clear();
}
bool ScriptPort::IsOpen() const {
    qx::LockGuard g(m_lock);
    return m_open;
}

int ScriptPort::CheckAnswer() const {
    qx::LockGuard g(m_lock);
    return m_checkAnswer;
}
long ScriptPort::DoOpen(const std::string& name) {
    qx::LockGuard g(m_lock);
    Call c{Call::kOpen, name, 0, 0, m_openResult};
    m_calls.push_back(c);
    if (m_openResult == 0) m_open = true;
    return m_openResult;
}
long ScriptPort::DoSetup(int baud) {
    qx::LockGuard g(m_lock);
    m_calls.push_back(Call{Call::kSetup, std::string(), static_cast<unsigned long>(baud), 0, m_setupResult});
    return m_setupResult;
}
long ScriptPort::DoPurge() {
    qx::LockGuard g(m_lock);
    m_calls.push_back(Call{Call::kPurge, std::string(), 0, 0, m_purgeResult});
    m_pending.clear();
    return m_purgeResult;
}
long ScriptPort::DoWrite(const void* data, unsigned int len) {
    std::string bytes(static_cast<const char*>(data), len);
    std::function<Answer(const std::string&)> responder;
    long rc = 0;
    {
        qx::LockGuard g(m_lock);
        if (!m_writeResults.empty()) {
            rc = m_writeResults.front();
            m_writeResults.pop_front();
        }
        m_calls.push_back(Call{Call::kWrite, bytes, len, 0, rc});
        if (rc != 0) return rc;
        if (!m_answers.empty()) {
            Answer a = m_answers.front();
            m_answers.pop_front();
            m_pending.assign(a.pieces.begin(), a.pieces.end());
            return 0;
        }
        responder = m_responder;
    }
    // The responder runs outside the script's lock so it may use the script.
    Answer a = responder ? responder(bytes) : Answer();
    qx::LockGuard g(m_lock);
    m_pending.assign(a.pieces.begin(), a.pieces.end());
    return 0;
}
long ScriptPort::DoRead(void* buf, unsigned int cap, unsigned long* got, unsigned long limit) {
    qx::LockGuard g(m_lock);
    *got = 0;
    Call c{Call::kRead, std::string(), cap, limit, 0};
    if (m_readsUntilFailure > 0 && --m_readsUntilFailure == 0) {
        c.result = m_readFailure;
        m_calls.push_back(c);
        return c.result;
    }
    if (!m_pending.empty()) {
        Piece& p = m_pending.front();
        if (p.result != 0) {
            c.result = p.result;
            m_pending.pop_front();
            m_calls.push_back(c);
            return c.result;
        }
        size_t n = p.bytes.size() < cap ? p.bytes.size() : cap;
        std::memcpy(buf, p.bytes.data(), n);
        c.bytes = p.bytes.substr(0, n);
        *got = static_cast<unsigned long>(n);
        if (n == p.bytes.size())
            m_pending.pop_front();
        else
            p.bytes.erase(0, n);
    }
    m_calls.push_back(c);
    return 0;
}
long ScriptPort::DoClose() {
    qx::LockGuard g(m_lock);
    m_calls.push_back(Call{Call::kClose, std::string(), 0, 0, m_closeResult});
    m_open = false;
    m_pending.clear();
    return m_closeResult;
}
void ScriptPort::NoteDestroy() {
    qx::LockGuard g(m_lock);
    m_calls.push_back(Call{Call::kDestroy, std::string(), 0, 0, 0});
    m_open = false;
    m_pending.clear();
}
long ScriptPort::LastError() const {
    qx::LockGuard g(m_lock);
    return m_lastError;
}

namespace {

// The lock of the table of scripts: a leaf, held only to look a script up,
// add one or clear the table.
qx::CriticalSection& ScriptsLock() {
    static qx::CriticalSection lock;
    return lock;
}
std::map<std::string, std::shared_ptr<ScriptPort>>& Scripts() QX_REQUIRES(ScriptsLock()) {
    static std::map<std::string, std::shared_ptr<ScriptPort>> scripts;
    return scripts;
}

// Makes "script:A" and "A" the same key. A name shorter than the prefix compares unequal and is
// kept whole.
std::string BareName(const std::string& name) { return name.compare(0, 7, "script:") == 0 ? name.substr(7) : name; }

std::shared_ptr<ScriptPort> ScriptFor(const std::string& name) {
    qx::LockGuard g(ScriptsLock());
    std::shared_ptr<ScriptPort>& p = Scripts()[BareName(name)];
    if (!p) p = std::make_shared<ScriptPort>();
    return p;
}

// One open of a scripted port. It keeps its script alive, so ResetScripts
// while a port is open cannot pull the script away from under it.
class ScriptTransport : public qxport::Transport {
public:
    long Open(const char* name) override {
        m_script = ScriptFor(name);
        return m_script->DoOpen(name);
    }
    long Setup(int baud) override { return m_script->DoSetup(baud); }
    long Purge() override { return m_script->DoPurge(); }
    long Write(const void* data, unsigned int len) override { return m_script->DoWrite(data, len); }
    long Read(void* buf, unsigned int cap, unsigned long* got, unsigned long ms) override {
        return m_script->DoRead(buf, cap, got, ms);
    }
    // Close, LastError and the destructor accept a transport that was never opened, and then no
    // script logs anything.
    long Close() override { return m_script ? m_script->DoClose() : 0; }
    long LastError() const override { return m_script ? m_script->LastError() : 0; }
    ~ScriptTransport() override {
        if (m_script) m_script->NoteDestroy();
    }

private:
    std::shared_ptr<ScriptPort> m_script;
};

qxport::Transport* CreateScript() { return new (std::nothrow) ScriptTransport; }
// Checking an unknown name creates its script, which answers EPortAvailable by default.
int CheckScript(const char* name) { return ScriptFor(name)->CheckAnswer(); }

}  // namespace

// The reference is kept alive by the map, not by the caller: after ResetScripts, fetch the script
// again by name.
ScriptPort& Script(const std::string& name) { return *ScriptFor(name); }

void ResetScripts() {
    qx::LockGuard g(ScriptsLock());
    Scripts().clear();
}

void InstallScriptTransport() {
    // The component's one added kind; a function-local static makes the
    // call once however many threads ask at the same time.
    static const bool installed =
        qxport::RegisterTransportKind(qxport::TransportKind{"script:", CreateScript, CheckScript});
    (void)installed;
}

}  // namespace qxtest

namespace {
// A test that uses a script links this file, and so gets the transport.
const bool g_bInstalled = (qxtest::InstallScriptTransport(), true);
}  // namespace
