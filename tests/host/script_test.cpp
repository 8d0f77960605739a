/*
 * Runs page text through RunPageText and checks the order of output, the bridge that carries
 * values and objects between script and automation objects, and error reports with page lines. It
 * also checks the start and end events of objects, the Request, Response and Server objects, and
 * the memory and time limits. TFakeObject stands in for a component and logs each invoke as
 * label.member:kind into a log owned by its provider. TFakeProvider makes fakes for two program
 * ids and hands every other id to a registry provider. RunText fills in defaults and returns the
 * response with any failure, while Output expects success and returns only the body.
 */
#include "host/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "host/objects.h"
#include "tests/support/files.h"

namespace quillet::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An automation object with properties, methods and the page events, logging every call.
class TFakeObject : public IAutoObject {
public:
    TFakeObject(std::string label, std::vector<std::string>& log) : FLabel(std::move(label)), FLog(log) {}

    // Member ids are 1-based positions in kMembers, and names match in any case, as o.value and
    // o.JOIN rely on. A name that is not listed gives nullopt.
    std::optional<int32_t> FindMember(const std::string& name) override
    {
        for (size_t i = 0; i < std::size(kMembers); ++i)
            if (SameText(name, kMembers[i].Name)) return int32_t(i + 1);
        return std::nullopt;
    }

    TAutoValue Invoke(int32_t id, TInvokeKind kind, std::vector<TAutoValue>& args) override
    {
        // Precondition: id came from FindMember, so id - 1 lies within kMembers.
        const TMember& m = kMembers[size_t(id - 1)];
        // The call is logged before the kind check, so a refused probe still appears in the log,
        // such as 'A.Join:get'.
        FLog.push_back(FLabel + "." + m.Name + (kind == TInvokeKind::ikGet ? ":get" : kind == TInvokeKind::ikPut ? ":put" : ":call"));
        // Methods answer only method calls, and the one property answers only gets and puts. Any
        // other kind throws DISP_E_MEMBERNOTFOUND, which is how a get probe learns that Join is a
        // method.
        const bool wanted = m.Method ? kind == TInvokeKind::ikMethod : kind != TInvokeKind::ikMethod;
        if (!wanted) throw EAutoError(DISP_E_MEMBERNOTFOUND, "Fake", "Member not found");
        const std::string name = m.Name;
        if (name == "OnStartPage") {
            // The context from the first argument is stored before FailStart is checked. TimeLeft
            // and ReadBody reach the page through it later.
            Context = std::get<TAutoObjectRef>(args.at(0));
            if (FailStart) throw EAutoError(E_UNEXPECTED, "Fake", "start refused");
            return {};
        }
        if (name == "OnEndPage") return {};
        if (name == "Echo") return args.at(0);
        if (name == "Join") {
            std::string out;
            for (const TAutoValue& a : args) out += std::holds_alternative<std::string>(a) ? std::get<std::string>(a) : "?";
            return out;
        }
        // This source and description come back to the script as e.source and e.description.
        if (name == "Fail") throw EAutoError(E_UNEXPECTED, "Lumexa.Quillet", "It failed");
        if (name == "Value") {
            // A put stores the first argument and returns an empty value; a get returns what is
            // stored.
            if (kind == TInvokeKind::ikPut) Value = args.at(0);
            return kind == TInvokeKind::ikPut ? TAutoValue() : Value;
        }
        if (name == "Sleep") {
            // A call that takes as long as a slow load.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::get<int32_t>(args.at(0))));
            return {};
        }
        if (name == "TimeLeft") {
            IAutoObject& context = *Context;
            std::vector<TAutoValue> none;
            // Forwards to the context's TimeLeft property, so the test sees what the page context
            // reports.
            return context.Invoke(*context.FindMember("TimeLeft"), TInvokeKind::ikGet, none);
        }
        if (name == "ReadBody") {
            // As the component does it: the context's Request, TotalBytes, BinaryRead by reference.
            IAutoObject& context = *Context;
            std::vector<TAutoValue> none;
            auto request = std::get<TAutoObjectRef>(context.Invoke(*context.FindMember("Request"), TInvokeKind::ikGet, none));
            const int32_t total = std::get<int32_t>(request->Invoke(*request->FindMember("TotalBytes"), TInvokeKind::ikGet, none));
            // Asks for 100 bytes more than TotalBytes. BinaryRead is then expected to write the
            // number it actually read back into count.
            std::vector<TAutoValue> count{TAutoValue(total + 100)};
            auto bytes = std::get<TAutoBytes>(request->Invoke(*request->FindMember("BinaryRead"), TInvokeKind::ikMethod, count));
            // With the 4-byte body 'body' this gives 'body/4': the bytes read, then the count
            // written back.
            return std::string(bytes.begin(), bytes.end()) + "/" + std::to_string(std::get<int32_t>(count[0]));
        }
        return {};
    }

    bool FailStart = false;
    TAutoValue Value = std::string("initial");
    TAutoObjectRef Context;

private:
    struct TMember {
        const char* Name;
        bool Method;
    };
    // The order here fixes the ids, from OnStartPage as 1 to TimeLeft as 9. Value is the only
    // entry that is not a method.
    static constexpr TMember kMembers[] = {{"OnStartPage", true}, {"OnEndPage", true}, {"Echo", true}, {"Join", true},
                                           {"Fail", true}, {"Value", false}, {"ReadBody", true},
                                           {"Sleep", true},       {"TimeLeft", true}};
    std::string FLabel;
    // This is a reference to the provider's log, so the provider must outlive every fake it
    // creates.
    std::vector<std::string>& FLog;
};

class TFakeProvider : public IObjectProvider {
public:
    TAutoObjectRef CreateObject(const std::string& progId) override
    {
        // Only these two ids give fakes. Any other id, such as 'No.Such', goes to a new registry
        // provider.
        if (progId != "Test.Fake" && progId != "Test.Refuses") return TRegistryObjectProvider().CreateObject(progId);
        // Labels run A, B, C and so on in creation order, so the log can tell the objects apart.
        auto object = std::make_shared<TFakeObject>(std::string(1, char('A' + Created.size())), Log);
        // Test.Refuses makes the same fake, but one whose OnStartPage throws.
        object->FailStart = progId == "Test.Refuses";
        Created.push_back(object);
        return object;
    }
    std::vector<std::string> Log;
    // Weak pointers let a test check that the page released each object, without keeping any of
    // them alive.
    std::vector<std::weak_ptr<TFakeObject>> Created;
};

struct TRun {
    TPageResponse Response;
    std::optional<TScriptFailure> Failure;
};

TRun RunText(const std::string& page, TFakeProvider& provider, TPageRequest request = {}, TPageOptions options = {})
{
    // Only empty fields get defaults, so a script name or root set by the test is kept.
    if (request.ScriptName.empty()) request.ScriptName = "/test.asp";
    if (request.Root.empty()) request.Root = "/srv/site";
    TRun run;
    run.Failure = RunPageText(page, request, run.Response, provider, options);
    return run;
}

std::string Output(const std::string& page)
{
    TFakeProvider provider;
    TRun run = RunText(page, provider);
    // gtest evaluates the streamed text only when the expectation fails, so Text() is reached only
    // when Failure holds a value.
    EXPECT_FALSE(run.Failure) << run.Failure->Text();
    return run.Response.Body;
}

TEST(PageRun, WritesTextAndExpressionsInOrder)
{
    // Text blocks, '<%=' and Response.Write come out in source order, and the language directive
    // writes nothing.
    EXPECT_EQ(Output("<%@ Language=\"JScript\" %>a<% var x = 2; %>b<%= x * 3 %>c\n<% Response.Write('d') %>"),
              "ab6c\nd");
    // undefined and null write nothing; other values write in their script string form.
    EXPECT_EQ(Output("<%= undefined %>|<%= null %>|<%= 'x' %>|<%= 1.5 %>|<%= true %>"), "||x|1.5|true");
    // Characters beyond U+FFFF leave as UTF-8, whether the page text or the script made them.
    EXPECT_EQ(Output("\xF0\x9F\x98\x80<%= '\\ud83d\\ude00' %><%= '\xF0\x9F\x98\x80' %>"),
              "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
}

TEST(DispatchBridge, ValuesCrossBothWays)
{
    // Each value goes out through Echo and comes back. typeof and the string form show the type it
    // returned as. The cases include both ends beyond 32-bit ranges, a non-ASCII string and a byte
    // array that includes 255.
    const struct {
        const char* expression;
        const char* want;
    } kCases[] = {
        {"'text'", "string:text"},
        {"''", "string:"},
        {"'caf\\u00e9'", "string:caf\xC3\xA9"},
        {"42", "number:42"},
        {"-2147483648", "number:-2147483648"},
        {"4294967296", "number:4294967296"},
        {"2.5", "number:2.5"},
        {"true", "boolean:true"},
        {"false", "boolean:false"},
        {"undefined", "undefined:undefined"},
        {"null", "object:null"},
        {"new Uint8Array([1, 2, 255])", "object:1,2,255"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expression);
        // A Uint8Array is joined so that its bytes show; any other result is shown through String.
        EXPECT_EQ(Output(std::string("<% var o = Server.CreateObject('Test.Fake'); var r = o.Echo(") + c.expression +
                         "); %><%= typeof r %>:<%= r instanceof Uint8Array ? Array.prototype.join.call(r) : String(r) %>"),
                  c.want);
    }
}

TEST(DispatchBridge, ObjectsPassThroughAndBackAsTheSameObject)
{
    // Echo hands back the same object, so a Value set through b is read back through a.
    EXPECT_EQ(Output("<% var a = Server.CreateObject('Test.Fake'); var b = a.Echo(a);"
                     " b.Value = 'set through the copy'; %><%= a.Value %>"),
              "set through the copy");
    TFakeProvider provider;
    // A plain script object has no form on the automation side, so passing it fails the page with
    // DISP_E_TYPEMISMATCH.
    TRun run = RunText("<% var o = Server.CreateObject('Test.Fake'); o.Echo({}); %>", provider);
    ASSERT_TRUE(run.Failure);
    EXPECT_EQ(run.Failure->HResult, DISP_E_TYPEMISMATCH);
}

TEST(DispatchBridge, ReadsGetCallsInvokeAndAssignmentsPut)
{
    TFakeProvider provider;
    TRun run = RunText("<% var o = Server.CreateObject('Test.Fake');\n"
                   "var before = o.Value; o.Value = 7; var after = o.value;\n"
                   "var j = o.Join('a', 'b'); var k = o.JOIN('c'); %><%= before %>,<%= after %>,<%= j %>,<%= k %>",
                   provider);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    // 'o.value' and 'o.JOIN' show that member names match in any case.
    EXPECT_EQ(run.Response.Body, "initial,7,ab,c");
    // A method is probed once by a get, then called; the probe is remembered.
    EXPECT_THAT(provider.Log, ElementsAre("A.OnStartPage:call", "A.Value:get", "A.Value:put", "A.Value:get",
                                          "A.Join:get", "A.Join:call", "A.Join:call", "A.OnEndPage:call"));
}

TEST(DispatchBridge, FailedCallThrowsErrorWithNumberDescriptionAndSource)
{
    // e.number is E_UNEXPECTED read as a signed 32-bit value. description and message both carry
    // the object's text, and the error is an Error.
    EXPECT_EQ(Output("<% var o = Server.CreateObject('Test.Fake');\n"
                     "try { o.Fail(); } catch (e) { %><%= e.number %>|<%= e.description %>|<%= e.message %>|"
                     "<%= e.source %>|<%= e instanceof Error %><% } %>"),
              "-2147418113|It failed|It failed|Lumexa.Quillet|true");
    TFakeProvider provider;
    TRun run = RunText("<% var o = Server.CreateObject('Test.Fake');\ntry { o.Nothing; } catch (e) { %><%= e.number %><% }\n"
                   "o.Missing = 1; %>",
                   provider);
    ASSERT_TRUE(run.Failure);
    EXPECT_EQ(run.Failure->HResult, DISP_E_UNKNOWNNAME);
    EXPECT_THAT(run.Failure->Description, HasSubstr("'Missing'"));
    EXPECT_EQ(run.Failure->Line, 3);
}

TEST(PageRun, UncaughtErrorGivesAnErrorPageNamingSourceCodeDescriptionPageAndLine)
{
    TFakeProvider provider;
    TRun run = RunText("<p>before</p>\n<% var o = Server.CreateObject('Test.Fake');\n\no.Fail(); %>after", provider);
    ASSERT_TRUE(run.Failure);
    EXPECT_EQ(run.Response.Status, 500);
    EXPECT_EQ(run.Response.ContentType, "text/plain; charset=utf-8");
    // The error page is plain text: the source and code as eight hex digits, then the description,
    // then the page and line.
    EXPECT_EQ(run.Response.Body, "Lumexa.Quillet error '8000ffff'\n\nIt failed\n\n/test.asp, line 4\n");
    EXPECT_EQ(run.Failure->Text(), "Lumexa.Quillet error '8000ffff': It failed (/test.asp, line 4)");
}

TEST(PageRun, ErrorsOfTheScriptItselfNameTheirPageLine)
{
    const struct {
        const char* name;
        const char* page;
        const char* source;
        const char* description;
        int line;
    } kCases[] = {
        {"reference", "a\n\n<% var x = 1;\nnope(); %>", "JScript runtime", "identifier 'nope' undefined", 4},
        {"thrown text", "<%\n\nthrow 'plain'; %>", "JScript runtime", "plain", 3},
        {"thrown error with a number", "<% var e = new Error('own'); e.number = 5;\nthrow e; %>", "JScript runtime",
         "own", 2},
        {"syntax", "x\n<%= 1 +\n2 %>\n<% var = 2; %>", "JScript compilation", "", 4},
        {"syntax in an expression", "x\n<%= 1 + %>", "JScript compilation", "", 2},
        {"unclosed block", "x\n\n<% if (1) {", "Page", "no closing '%>'", 3},
        {"inside an expression", "x\n<%= missing %>", "JScript runtime", "identifier 'missing' undefined", 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TFakeProvider provider;
        TRun run = RunText(c.page, provider);
        ASSERT_TRUE(run.Failure);
        EXPECT_EQ(run.Failure->Source, c.source);
        EXPECT_THAT(run.Failure->Description, HasSubstr(c.description));
        EXPECT_EQ(run.Failure->Line, c.line);
        EXPECT_EQ(run.Response.Status, 500);
    }
}

TEST(PageLifecycle, StartsEachObjectOnceAndEndsEachOnceLastCreatedFirst)
{
    TFakeProvider provider;
    TPageRequest request;
    request.Body = {'b', 'o', 'd', 'y'};
    // a and b are created in one statement, so their starts follow creation order and their ends
    // come in reverse.
    TRun run = RunText("<% var a = Server.CreateObject('Test.Fake'), b = Server.CreateObject('Test.Fake'); %>"
                   "<%= a.ReadBody() %>",
                   provider, request);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    // The context's Request reads the body by reference: asked for 104, it says 4.
    EXPECT_EQ(run.Response.Body, "body/4");
    EXPECT_THAT(provider.Log, ElementsAre("A.OnStartPage:call", "B.OnStartPage:call", "A.ReadBody:get",
                                          "A.ReadBody:call", "B.OnEndPage:call", "A.OnEndPage:call"));
    // Every fake must be released once the page is done.
    for (const auto& object : provider.Created) EXPECT_TRUE(object.expired()) << "not released";
}

TEST(PageLifecycle, ObjectsEndAlsoWhenThePageFailsOrEndsEarly)
{
    // Four ways out: an object error, Response.End, a thrown value, and a loop stopped by the
    // 1-second limit. In each case the object ends exactly once, and that end is the last call
    // logged.
    for (const char* ending : {"o.Fail();", "Response.End();", "throw 1;", "while (true) {}"}) {
        SCOPED_TRACE(ending);
        TFakeProvider provider;
        TPageOptions options;
        options.TimeoutSeconds = 1;
        // keep holds o twice, directly and as Echo's result, so the end is sent once per object
        // and not once per reference.
        RunText(std::string("<% var o = Server.CreateObject('Test.Fake'); var keep = [o, o.Echo(o)]; ") + ending +
                " %>",
            provider, {}, options);
        EXPECT_EQ(std::count(provider.Log.begin(), provider.Log.end(), "A.OnStartPage:call"), 1);
        EXPECT_EQ(std::count(provider.Log.begin(), provider.Log.end(), "A.OnEndPage:call"), 1);
        EXPECT_EQ(provider.Log.back(), "A.OnEndPage:call");
        EXPECT_TRUE(provider.Created.at(0).expired());
    }
}

TEST(PageLifecycle, FailedStartFailsCreateObjectAndTheObjectIsNotEnded)
{
    TFakeProvider provider;
    // A refused OnStartPage makes CreateObject throw the object's description, and the page can
    // catch it.
    TRun run = RunText("<% try { Server.CreateObject('Test.Refuses'); } catch (e) { %><%= e.description %><% } %>",
                   provider);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    EXPECT_EQ(run.Response.Body, "start refused");
    // Only the start is logged: an object whose start failed is not ended, yet it is still
    // released.
    EXPECT_THAT(provider.Log, ElementsAre("A.OnStartPage:call"));
    EXPECT_TRUE(provider.Created.at(0).expired());
}

TEST(PageLifecycle, UnregisteredProgramIdNamesItAndTheRegisterCommand)
{
    TFakeProvider provider;
    TRun run = RunText("\n<% Server.CreateObject('No.Such') %>", provider);
    ASSERT_TRUE(run.Failure);
    EXPECT_EQ(run.Failure->HResult, REGDB_E_CLASSNOTREG);
    EXPECT_THAT(run.Failure->Description, HasSubstr("'No.Such'"));
    EXPECT_THAT(run.Failure->Description, HasSubstr("quillet register"));
    EXPECT_EQ(run.Failure->Line, 2);
}

TEST(PageRun, ResponseStatusTypeHeadersRedirectAndEnd)
{
    TFakeProvider provider;
    // Status splits into the code 404 and the full status line. Response.End stops the page, so
    // 'never' is not written.
    TRun run = RunText("<% Response.Status = '404 Not Found'; Response.ContentType = 'text/plain';"
                   " Response.AddHeader('X-Test', 'yes'); %>gone<% Response.End(); %>never",
                   provider);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    EXPECT_EQ(run.Response.Status, 404);
    EXPECT_EQ(run.Response.StatusLine, "404 Not Found");
    EXPECT_EQ(run.Response.ContentType, "text/plain");
    EXPECT_EQ(run.Response.Body, "gone");
    EXPECT_THAT(run.Response.Headers, ElementsAre(std::make_pair(std::string("X-Test"), std::string("yes"))));

    // Redirect sets 302 and Location and stops the page even inside a try, so the later Write
    // never runs. The body links to the target.
    run = RunText("x<% try { Response.Redirect('/next.asp?a=1'); } catch (e) {} Response.Write('no'); %>", provider);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    EXPECT_EQ(run.Response.Status, 302);
    EXPECT_THAT(run.Response.Headers, ElementsAre(std::make_pair(std::string("Location"), std::string("/next.asp?a=1"))));
    EXPECT_THAT(run.Response.Body, HasSubstr("href=\"/next.asp?a=1\""));
    EXPECT_THAT(run.Response.Body, ::testing::Not(HasSubstr("no")));
}

TEST(PageRun, ResponseRefusesHeaderInjectionAndBadStatus)
{
    // Each refused case fails the page with status 500: CR or LF in a value, a name with a space,
    // a hand-set Content-Length, a newline in a redirect or content type, and a status that is not
    // a 3-digit code with text.
    for (const char* code : {"Response.AddHeader('X', 'a\\r\\nSet-Cookie: x=1')", "Response.AddHeader('Bad Name', 'v')",
                             "Response.AddHeader('Content-Length', '5')", "Response.Redirect('/a\\nb')",
                             "Response.ContentType = 'text/html\\r\\nX: y'", "Response.Status = '20 OK'",
                             "Response.Status = 'fine'", "Response.Status = '200\\nX: y'"}) {
        SCOPED_TRACE(code);
        TFakeProvider provider;
        TRun run = RunText(std::string("<% ") + code + " %>", provider);
        ASSERT_TRUE(run.Failure);
        EXPECT_EQ(run.Response.Status, 500);
    }
}

TEST(PageRun, RequestOffersBodyQueryAndServerVariables)
{
    TPageRequest request;
    request.Method = "POST";
    // Query names match in any case and repeats join with ', ', so 'a' and 'A' give '1, 2'. Values
    // are percent- and plus-decoded. 'empty=' and 'flag' both give an empty string, while an
    // absent name gives undefined.
    request.QueryString = "a=1&name=J%C3%B6+B&A=2&empty=&flag";
    request.ContentType = "multipart/form-data; boundary=x";
    request.RemoteAddr = "127.0.0.9";
    request.Headers = {{"User-Agent", "tester"}};
    request.Body = {'a', 'b', 'c', 'd', 'e'};
    TFakeProvider provider;
    // The body has 5 bytes: BinaryRead(2) gets 2, BinaryRead(9) gets the 3 left, and BinaryRead(1)
    // then gets 0, so each read moves on through the body.
    TRun run = RunText("<%= Request.TotalBytes %>|<%= Request.BinaryRead(2).length %>|<%= Request.BinaryRead(9).length %>|"
                   "<%= Request.BinaryRead(1).length %>|<%= Request.QueryString('A') %>|<%= Request.QueryString('name') %>|"
                   "<%= typeof Request.QueryString('none') %>|[<%= Request.QueryString('empty') %>]|"
                   "[<%= Request.QueryString('flag') %>]|<%= Request.QueryString() %>|"
                   "<%= Request.ServerVariables('REQUEST_METHOD') %>|<%= Request.ServerVariables('content_type') %>|"
                   "<%= Request.ServerVariables('CONTENT_LENGTH') %>|<%= Request.ServerVariables('QUERY_STRING') %>|"
                   "<%= Request.ServerVariables('SCRIPT_NAME') %>|<%= Request.ServerVariables('REMOTE_ADDR') %>|"
                   "<%= Request.ServerVariables('HTTP_USER_AGENT') %>|[<%= Request.ServerVariables('NOPE') %>]",
                   provider, request);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    EXPECT_EQ(run.Response.Body,
              "5|2|3|0|1, 2|J\xC3\xB6 B|undefined|[]|[]|a=1&name=J%C3%B6+B&A=2&empty=&flag|POST|"
              "multipart/form-data; boundary=x|5|a=1&name=J%C3%B6+B&A=2&empty=&flag|/test.asp|127.0.0.9|tester|[]");
}

TEST(PageRun, ServerEncodesAndMapsPaths)
{
    // HTMLEncode escapes <, >, &, double quotes and single quotes.
    EXPECT_EQ(Output("<%= Server.HTMLEncode('<a href=\"x\">Tom & Jerry\\'s</a>') %>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    // URLEncode writes a space as '+' and reserved characters and UTF-8 bytes as %XX, and leaves
    // '~_.-' unchanged.
    EXPECT_EQ(Output("<%= Server.URLEncode('a b&c=d/\\u00e9~_.-') %>"), "a+b%26c%3Dd%2F%C3%A9~_.-");

    TPageRequest request;
    request.Root = "/srv/site";
    // A relative path resolves against the script's folder and a leading '/' against the root.
    // Backslashes count as separators, '.' and empty parts drop out, and '..' steps up: from /sub,
    // '..\\other\\.\\x' gives /srv/site/other/x.
    const struct {
        const char* script;
        const char* path;
        const char* want;
    } kCases[] = {
        {"/index.asp", "uploads", "/srv/site/uploads"},
        {"/index.asp", "/", "/srv/site"},
        {"/index.asp", "", "/srv/site"},
        {"/sub/page.asp", "pic.jpg", "/srv/site/sub/pic.jpg"},
        {"/sub/page.asp", "/pic.jpg", "/srv/site/pic.jpg"},
        {"/sub/page.asp", "..\\other\\.\\x", "/srv/site/other/x"},
        {"/sub/page.asp", "a//b/", "/srv/site/sub/a/b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        request.ScriptName = c.script;
        EXPECT_EQ(MapSitePath(request, c.path), c.want);
    }
    request.ScriptName = "/sub/page.asp";
    // A path that climbs above the root throws, whether it starts from the script's folder or from
    // the root.
    for (const char* outside : {"../..", "/..", "../../etc/passwd", "a/../../.."})
        EXPECT_THROW(MapSitePath(request, outside), EAutoError) << outside;
}

TEST(PageRun, MemoryAndTimeAreBounded)
{
    TFakeProvider provider;
    TPageOptions options;
    // 8 << 20 bytes is 8 MiB.
    options.MemoryLimit = size_t(8) << 20;
    options.TimeoutSeconds = 1;
    // The array keeps growing, so the page reaches the memory limit and fails with E_OUTOFMEMORY.
    TRun run = RunText("<% var a = []; for (;;) a.push({n: a.length}); %>", provider, {}, options);
    ASSERT_TRUE(run.Failure);
    EXPECT_EQ(run.Failure->Description, "The page needed more than its memory limit of 8 MiB");
    EXPECT_EQ(run.Failure->HResult, E_OUTOFMEMORY);
    // Whether or not the catch sees the first timeout, the page still ends with a time-limit
    // failure.
    run = RunText("<% try { for (;;) {} } catch (e) {} for (;;) {} %>", provider, {}, options);
    ASSERT_TRUE(run.Failure);
    EXPECT_THAT(run.Failure->Description, HasSubstr("time limit"));
}

// The engine looks at the clock only every so many instructions: a page whose object
// calls outlast its time ends before it looks, yet it ran out of time all the same, and is
// answered as such however it ended. Its objects learn the time left from the context.
TEST(PageRun, TheTimeLimitCoversTheObjectsCalls)
{
    TFakeProvider provider;
    TPageOptions options;
    options.TimeoutSeconds = 1;
    // An object reads the time left through the context it got in OnStartPage. Within a 1-second
    // limit the value is above 0 and at most 1000.
    TRun run = RunText("<% var o = Server.CreateObject('Test.Fake'); %><%= o.TimeLeft() %>", provider, {}, options);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    const int left = std::stoi(run.Response.Body);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1000);
    // Each 1200 ms sleep outlasts the 1-second limit. Whether the page then finishes, swallows an
    // error or calls Response.End, it fails with the time-limit text and status 500.
    for (const char* page : {"<% var o = Server.CreateObject('Test.Fake'); o.Sleep(1200); %>done",
                             "<% var o = Server.CreateObject('Test.Fake'); try { o.Sleep(1200); } catch (e) {} %>done",
                             "<% var o = Server.CreateObject('Test.Fake'); o.Sleep(1200); Response.End(); %>"}) {
        SCOPED_TRACE(page);
        run = RunText(page, provider, {}, options);
        ASSERT_TRUE(run.Failure);
        EXPECT_EQ(run.Failure->Description, "The page ran longer than its time limit of 1 seconds");
        EXPECT_EQ(run.Response.Status, 500);
    }
}

TEST(PageRun, RandomNumbersDifferBetweenRuns)
{
    // Two separate runs must not produce the same random number.
    const std::string a = Output("<%= Math.random() %>"), b = Output("<%= Math.random() %>");
    EXPECT_NE(a, b);
}

TEST(PageRun, ListFilesGivesTheRegularFilesOfASiteFolderNewestFirst)
{
    test::TempDir root;
    test::WriteFile(root / "old.jpg", {1});
    test::WriteFile(root / "new.jpg", {1, 2});
    test::WriteFile(root / ".hidden", {1});
    ::mkdir((root / "folder").c_str(), 0700);
    // old.jpg is dated to second 1000, older than the freshly written new.jpg, so new.jpg lists
    // first.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (root / "old.jpg").c_str(), times, 0);
    TPageRequest request;
    request.Root = root.Path();
    TFakeProvider provider;
    TRun run = RunText("<% var f = Server.ListFiles('/'); for (var i = 0; i < f.length; i++) { %>"
                   "<%= f[i].Name %>:<%= f[i].Size %>;<% } %>",
                   provider, request);
    ASSERT_FALSE(run.Failure) << run.Failure->Text();
    // Neither .hidden nor the folder appears, and Size is the file's length in bytes.
    EXPECT_EQ(run.Response.Body, "new.jpg:2;old.jpg:1;");
}

}  // namespace
}  // namespace quillet::host
