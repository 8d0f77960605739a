
/*
 * Tests the bridge between page scripts and dispatch objects by running small pages through
 * RunPageText against TFakeWorld. That provider hands out a scripted fake for Fake.Object and
 * sends every other program id to the registry provider. The fake records each dispatch in Calls,
 * so a test can check both what a script sees and which flags reached the object. Later tests call
 * a TScriptingContext through the dispatch helpers directly. The last test loads the built
 * component library, registers it in a registry file named by QUILLET_REGISTRY, and runs a page
 * against it.
 */
#include "host/com_bridge.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "host/objects.h"
#include "host/script.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/library.h"
#include "platform/com/object.h"
#include "tests/support/files.h"
#include "tests/support/script_object.h"

namespace quillet::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The details are stored with SetErrorDetails before hr is returned, so the bridge can turn the
// failure into a script error carrying the same source and description.
HRESULT Fail(HRESULT hr, const char* source, const char* description)
{
    TErrorDetails details;
    details.Code = hr;
    details.Source = source;
    details.Description = description;
    SetErrorDetails(details);
    return hr;
}

// A fake object with a property, an echo, a value maker and a failing member.
TComPtr<test::TScriptObject> MakeFake()
{
    auto fake = TComPtr<test::TScriptObject>(new test::TScriptObject(false));
    auto* f = fake.Get();
    // The Value lambda holds stored through a shared_ptr, so puts and gets on one fake see a
    // single value that lasts as long as the lambda.
    auto stored = std::make_shared<TVariant>(TVariant::Text(std::string_view("start")));
    f->Add("Value", [stored](uint16_t flags, std::vector<VARIANT*>& args, VARIANT* result) {
        if (flags == DISPATCH_PROPERTYPUT) {
            *stored = TVariant(*args.at(0));
            return S_OK;
        }
        // Any flags other than an exact put or get, such as a method call, are refused as a
        // missing member.
        if (flags != DISPATCH_PROPERTYGET) return DISP_E_MEMBERNOTFOUND;
        return VariantCopy(result, &stored->Value());
    });
    f->Add("Echo", [](uint16_t flags, std::vector<VARIANT*>& args, VARIANT* result) {
        if (flags != DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
        return VariantCopy(result, args.at(0));
    });
    f->Add("TypeOf", [](uint16_t flags, std::vector<VARIANT*>& args, VARIANT* result) {
        if (flags != DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
        // The argument's vt is returned as an integer, so a page can read which VARIANT type each
        // script value became.
        TVariant::Int(args.at(0)->vt).Detach(result);
        return S_OK;
    });
    f->Add("Make", [](uint16_t flags, std::vector<VARIANT*>& args, VARIANT* result) {
        if (flags != DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
        // Kinds 0 to 7 each pick one result, and any other kind falls to a VT_I2 of 300. The
        // results test loops k from 0 to 8 so that it reaches the default once.
        const int32_t kind = args.at(0)->lVal;
        static const uint8_t kBytes[] = {7, 8, 9};
        switch (kind) {
        // VariantInit leaves the result empty, which the page sees as undefined.
        case 0: VariantInit(result); break;
        case 1: TVariant::Null().Detach(result); break;
        case 2: TVariant::Text(std::string_view("t\xC3\xA9xt")).Detach(result); break;
        case 3: TVariant::Int(-5).Detach(result); break;
        case 4: TVariant::Bool(true).Detach(result); break;
        case 5: TVariant::Bool(false).Detach(result); break;
        case 6: TVariant::Bytes(kBytes).Detach(result); break;
        case 7: TVariant::Double(0.25).Detach(result); break;
        default: result->vt = VT_I2; result->iVal = 300; break;
        }
        return S_OK;
    });
    // An indexed property: reading it without its index is refused as a missing argument.
    f->Add("Item", [](uint16_t flags, std::vector<VARIANT*>& args, VARIANT* result) {
        // The argument count is checked before the flags, so a get or call with no index fails
        // with the missing-argument code.
        if (args.empty()) return DISP_E_PARAMNOTOPTIONAL;
        // A bit test, not equality, refuses any flag set that contains a put.
        if (flags & DISPATCH_PROPERTYPUT) return DISP_E_MEMBERNOTFOUND;
        return VariantCopy(result, args.at(0));
    });
    f->Add("Fail", [](uint16_t, std::vector<VARIANT*>&, VARIANT*) {
        return Fail(E_UNEXPECTED, "Lumexa.Quillet", "Unknown picture file extension (.xyz)");
    });
    return fake;
}

class TFakeWorld : public IObjectProvider {
public:
    TAutoObjectRef CreateObject(const std::string& progId) override
    {
        // Any id other than Fake.Object falls through to the registry, so the fake world still
        // creates real components.
        if (progId != "Fake.Object") return TRegistryObjectProvider().CreateObject(progId);
        return WrapDispatch(Fake.Get());
    }
    // The fake is made once per world; tests read its Calls and set FReportByExcepInfo on it
    // directly.
    TComPtr<test::TScriptObject> Fake = MakeFake();
};

// Every page is prefixed with code that creates o as Fake.Object. A run failure is stored in
// *failure when one is passed; otherwise it fails the test and prints its text. The body is
// returned either way.
std::string Page(TFakeWorld& world, const std::string& code, std::optional<TScriptFailure>* failure = nullptr)
{
    TPageRequest request;
    request.ScriptName = "/bridge.asp";
    request.Root = "/srv";
    TPageResponse response;
    auto result = RunPageText("<% var o = Server.CreateObject('Fake.Object'); %>" + code, request, response, world);
    if (failure != nullptr) *failure = result;
    else EXPECT_FALSE(result) << result->Text();
    return response.Body;
}

TEST(ComBridge, ScriptValuesArriveAsTheirVariantTypes)
{
    TFakeWorld world;
    // The expected list is each value's vt code in order. 8209 is VT_ARRAY | VT_UI1, the byte
    // array type that BinaryRead's result is checked against below, and o arrives as a dispatch
    // object.
    EXPECT_EQ(Page(world, "<%= [o.TypeOf('s'), o.TypeOf(7), o.TypeOf(true), o.TypeOf(undefined), o.TypeOf(null),"
                          " o.TypeOf(2.5), o.TypeOf(new Uint8Array(2)), o.TypeOf(o)].join() %>"),
              "8,3,11,0,1,5,8209,9");
}

TEST(ComBridge, VariantResultsArriveAsScriptValues)
{
    TFakeWorld world;
    // Uint8Array results are joined to show their bytes, and every other value is printed with
    // String.
    EXPECT_EQ(Page(world, "<% for (var k = 0; k <= 8; k++) { var v = o.Make(k); %><%= typeof v %>:<%= "
                          "v instanceof Uint8Array ? Array.prototype.join.call(v) : String(v) %>;<% } %>"),
              "undefined:undefined;object:null;string:t\xC3\xA9xt;number:-5;boolean:true;boolean:false;"
              "object:7,8,9;number:0.25;number:300;");
    // Text makes the round trip unchanged, characters beyond U+FFFF included.
    EXPECT_EQ(Page(world, "<%= o.Echo('\\ud83d\\ude00 \\u00e9') === '\\ud83d\\ude00 \\u00e9' %>"), "true");
    // An object handed back is the same object.
    EXPECT_EQ(Page(world, "<% var p = o.Echo(o); p.Value = 'via p'; %><%= o.Value %>"), "via p");
}

TEST(ComBridge, ReadsPutsAndCallsUseTheirDispatchFlags)
{
    TFakeWorld world;
    EXPECT_EQ(Page(world, "<%= o.Value %>,<% o.Value = 42; %><%= o.Value + 1 %>,<%= o.Echo('e') %>"), "start,43,e");
    // Three expressions make five dispatches, because o.Echo is first read as a property and only
    // then called; that is why Echo:get comes before Echo:call.
    EXPECT_THAT(world.Fake->Calls,
                ElementsAre("Value:get", "Value:put", "Value:get", "Echo:get", "Echo:call"));
}

TEST(ComBridge, FailuresBecomeScriptErrorsWithNumberDescriptionAndSource)
{
    // The loop runs once with the fake reporting through EXCEPINFO and once through the details
    // Fail stores, and both must give the same script error.
    for (bool byErrorInfo : {false, true}) {
        SCOPED_TRACE(byErrorInfo ? "error information" : "EXCEPINFO");
        TFakeWorld world;
        world.Fake->FReportByExcepInfo = !byErrorInfo;
        // -2147418113 is E_UNEXPECTED, the value Fail returns, read as a signed 32-bit number;
        // description and message carry the same text.
        EXPECT_EQ(Page(world, "<% try { o.Fail(); } catch (e) { %><%= e.number %>|<%= e.description %>|"
                              "<%= e.message %>|<%= e.source %><% } %>"),
                  "-2147418113|Unknown picture file extension (.xyz)|Unknown picture file extension (.xyz)|"
                  "Lumexa.Quillet");
        std::optional<TScriptFailure> failure;
        Page(world, "\n<% o.Fail(); %>", &failure);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Text(),
                  "Lumexa.Quillet error '8000ffff': Unknown picture file extension (.xyz) (/bridge.asp, line 2)");
    }
}

// A member that needs an argument is callable, and a call without it fails as the object
// says, with the number and text of a missing argument.
TEST(ComBridge, AMemberThatNeedsAnArgumentIsCallableAndItsMissingArgumentIsNamed)
{
    TFakeWorld world;
    // typeof gives function for an indexed property, and -2147352561 is the
    // DISP_E_PARAMNOTOPTIONAL that Item returns without an argument.
    EXPECT_EQ(Page(world, "<%= typeof o.Item %>:<%= o.Item('k') %>:"
                          "<% try { o.Item(); } catch (e) { %><%= e.number %>|<%= e.description %><% } %>"),
              "function:k:-2147352561|Parameter not optional");
}

// The scripting context as a component meets it: IScriptingContext, Request by name,
// TotalBytes, and BinaryRead with its count by reference.
TEST(ComBridge, ScriptingContextServesTheBodyToComponents)
{
    TPageRequest request;
    request.Body = {'h', 'e', 'l', 'l', 'o'};
    // A TScriptingContext over a five-byte body is converted to a VARIANT, so the test reaches it
    // through IDispatch as a component would.
    TVariant context = ToVariant(TAutoValue(TAutoObjectRef(std::make_shared<TScriptingContext>(request))));
    ASSERT_EQ(context.Type(), VT_DISPATCH);
    TComPtr<IScriptingContext> asContext =
        QueryAs<IScriptingContext>(context.Value().pdispVal, IID_IScriptingContext);
    ASSERT_TRUE(asContext);

    TVariant requestObject = DispatchCall(asContext.Get(), "Request", DISPATCH_PROPERTYGET);
    ASSERT_EQ(requestObject.Type(), VT_DISPATCH);
    IDispatch* requestDispatch = requestObject.Value().pdispVal;
    // This shows that a lowercase member name is accepted.
    TVariant total = DispatchCall(requestDispatch, "totalbytes", DISPATCH_PROPERTYGET);
    ASSERT_EQ(total.Type(), VT_I4);
    EXPECT_EQ(total.Value().lVal, 5);

    // count starts at 99 and is passed by reference, and only five body bytes exist. BinaryRead
    // therefore returns those five and writes 5 back into count.
    TVariant count = TVariant::Int(99);
    TVariant bytes = DispatchCall(requestDispatch, "BinaryRead", DISPATCH_METHOD, {TVariant::RefTo(count.Ptr()).Value()});
    ASSERT_EQ(bytes.Type(), VT_ARRAY | VT_UI1);
    const auto data = VariantBytes(bytes.Value());
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    ASSERT_EQ(count.Type(), VT_I4);
    EXPECT_EQ(count.Value().lVal, 5);

    // A failure reaches the caller with the host's description.
    TErrorDetails failure;
    TVariant out;
    TVariant wrongCount = TVariant::Text(std::string_view("many"));
    // InvokeMember is called directly rather than DispatchCall so that the failure details can be
    // read.
    DISPID id = 0;
    ASSERT_EQ(GetDispId(requestDispatch, "BinaryRead", &id), S_OK);
    // Text where a count is expected gives DISP_E_TYPEMISMATCH, with a description that names the
    // byte count.
    const HRESULT hr = InvokeMember(requestDispatch, id, DISPATCH_METHOD, &wrongCount.Value(), 1, out.Ptr(), &failure);
    EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
    EXPECT_THAT(failure.Description, HasSubstr("byte count"));
    // This request object does not expose Form.
    EXPECT_EQ(GetDispId(requestDispatch, "Form", &id), DISP_E_UNKNOWNNAME);
}

// The real component through the registry: created by program id, started with the
// scripting context (it reads the body through it), ended and released with the page.
TEST(ComBridge, TheRegisteredComponentRunsThroughAPage)
{
    const std::string library = QUILLET_BINARY_DIR "/libquillet.so";
    test::TempDir folder;
    const std::string registry = folder / "registry";
    // Registration goes to a file in the temporary folder; the server is unregistered and the
    // variable unset at the end.
    setenv("QUILLET_REGISTRY", registry.c_str(), 1);
    TComLibrary component(library);
    ASSERT_EQ(component.RegisterServer(), S_OK);

    TPageRequest request;
    request.ScriptName = "/up.asp";
    request.Root = folder.Path();
    // The multipart body has one field, title, with the value Hi, and the page's Request('TITLE')
    // finds it despite the capitals.
    const std::string body = "--XY\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHi\r\n--XY--\r\n";
    request.Body.assign(body.begin(), body.end());
    TPageResponse response;
    TRegistryObjectProvider world;
    auto failure = RunPageText("<% var up = Server.CreateObject('Lumexa.Quillet'); %>[<%= up.Request('TITLE') %>]"
                               "<%= typeof up.Width %>:<%= up.Width %>:<%= typeof up.LoadImage('none') %>"
                               "<% try { up.SetSize('x', 1); } catch (e) { %>|<%= e.number %>|<%= e.source %><% } %>"
                               "<% try { up.LoadImage(); } catch (e) { %>|<%= e.number %>|<%= e.description %><% } %>",
                               request, response, world);
    ASSERT_FALSE(failure) << failure->Text();
    // Expected, in order: the field value; Width as the number 0 before any image; LoadImage of a
    // missing file returning a boolean; SetSize('x', 1) failing with E_UNEXPECTED and the
    // component's source; and LoadImage() failing as a missing parameter.
    EXPECT_EQ(response.Body, "[Hi]number:0:boolean|-2147418113|Lumexa.Quillet|-2147352561|Parameter not optional");
    // Every object of the page has gone.
    EXPECT_EQ(component.CanUnloadNow(), S_OK);

    response = TPageResponse();
    // An unregistered program id fails the page, and the description names the id and the register
    // command.
    failure = RunPageText("<% Server.CreateObject('Lumexa.Missing') %>", request, response, world);
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->Description, HasSubstr("'Lumexa.Missing' is not registered"));
    EXPECT_THAT(failure->Description, HasSubstr("quillet register"));
    component.UnregisterServer();
    unsetenv("QUILLET_REGISTRY");
}

}  // namespace
}  // namespace quillet::host
