/*
 * Holds the host's browser switches in one map keyed by property name and serves them through the
 * COM settings interface. A macro stamps out a getter and setter for each property: the getter
 * reads the map, the setter updates it and then records the change. Test code in C++ can read the
 * same state through value(), without going through COM.
 */
#pragma once
// The view's settings (ICoreWebView2Settings ... Settings8), with the
// runtime's defaults from their reference pages: everything on except
// password autosave. Every change goes to the record, so a test sees what
// the host turned off and when (before or after its first navigation).

#include "com.hpp"
#include "stubs.hpp"

#include <map>

namespace standin {

class Settings final : public Object<stubs::ICoreWebView2Settings8> {
public:
    Settings() : Object("Settings", stubs::ICoreWebView2Settings8_iids) {}

    // The name is the property's exact spelling without get_ or put_; an unknown one makes at()
    // throw std::out_of_range.
    bool value(const std::string& name) const { return m_values.at(name); }

// One token gives the method names, the map key and the recorded name, so they cannot drift apart.
// Any nonzero BOOL is stored as true: putting 2 reads back as 1. A put is recorded even when the
// value does not change.
#define STANDIN_BOOL(Name)                                                                                   \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {                                               \
        if (!out)                                                                                            \
            return E_POINTER;                                                                                \
        *out = m_values.at(#Name);                                                                           \
        return S_OK;                                                                                         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                                              \
        m_values[#Name] = value != FALSE;                                                                    \
        record({{"event", "setting"}, {"name", #Name}, {"value", value != FALSE}});                          \
        return S_OK;                                                                                         \
    }
    // Each name here needs an entry in m_values, or its getter throws out of a COM call until the
    // first put adds the key.
    STANDIN_BOOL(IsScriptEnabled)
    STANDIN_BOOL(IsWebMessageEnabled)
    STANDIN_BOOL(AreDefaultScriptDialogsEnabled)
    STANDIN_BOOL(IsStatusBarEnabled)
    STANDIN_BOOL(AreDevToolsEnabled)
    STANDIN_BOOL(AreDefaultContextMenusEnabled)
    STANDIN_BOOL(AreHostObjectsAllowed)
    STANDIN_BOOL(IsZoomControlEnabled)
    STANDIN_BOOL(IsBuiltInErrorPageEnabled)
    STANDIN_BOOL(AreBrowserAcceleratorKeysEnabled)
    STANDIN_BOOL(IsPasswordAutosaveEnabled)
    STANDIN_BOOL(IsGeneralAutofillEnabled)
    STANDIN_BOOL(IsPinchZoomEnabled)
    STANDIN_BOOL(IsSwipeNavigationEnabled)
    STANDIN_BOOL(IsReputationCheckingRequired)
#undef STANDIN_BOOL

private:
    // Keys must match the macro's names letter for letter, as the compiler does not check them.
    std::map<std::string, bool> m_values{
        {"IsScriptEnabled", true},
        {"IsWebMessageEnabled", true},
        {"AreDefaultScriptDialogsEnabled", true},
        {"IsStatusBarEnabled", true},
        {"AreDevToolsEnabled", true},
        {"AreDefaultContextMenusEnabled", true},
        {"AreHostObjectsAllowed", true},
        {"IsZoomControlEnabled", true},
        {"IsBuiltInErrorPageEnabled", true},
        {"AreBrowserAcceleratorKeysEnabled", true},
        {"IsPasswordAutosaveEnabled", false},
        {"IsGeneralAutofillEnabled", true},
        {"IsPinchZoomEnabled", true},
        {"IsSwipeNavigationEnabled", true},
        {"IsReputationCheckingRequired", true},
    };
};

} // namespace standin
