#include "catalog/catalog.h"

#include <algorithm>
#include <initializer_list>

namespace meshval {

namespace {

// Details are written one lab line per entry, so the bullet, sub-item and
// numbered-step layout the testers read stays visible when the text is reviewed.
TestCase test_case(std::string id, std::string description, std::string priority,
                   std::initializer_list<std::string_view> detail_lines) {
    std::string details;
    for (std::string_view line : detail_lines) {
        if (!details.empty()) details += '\n';
        details += line;
    }
    return TestCase{std::move(id), std::move(description), std::move(details), std::move(priority)};
}

// The gateway (controller + colocated agent) is the only device on the bench.
std::vector<TestCase> gateway_cases() {
    const std::string blocker = "stage 2 blocker";
    const std::string future = "Future";
    return {
        test_case("1.0", "Boot device and configure", blocker, {
            "• Flash the validated gateway image and power on the device with the serial console attached",
            "• Wait for boot to complete and log in on the serial console",
            "• Run dmesg and check there are no driver load failures or kernel errors",
            "• Connect the WAN port to the lab uplink and check the WAN address with ip addr show",
            "• Configure the device as gateway with the controller and the colocated agent enabled",
            "• Set the private SSID and passphrase for the 2.4GHz, 5GHz and 6GHz bands",
            "• Apply the configuration and check with iw dev that all three radios are up",
        }),
        test_case("1.1", "Bringup controller and colocated agent", blocker, {
            "• Start the controller and the colocated agent from the CLI",
            "• Run ps | grep vantril, both the controller and the agent instance should be listed",
            "• Check logread for the colocated agent registering with the controller",
            "• No errors or restarts should be seen in logread for 5 mins",
        }),
        test_case("1.2", "Make sure vantril is up and running", blocker, {
            "Run ps | grep vantril twice 2 mins apart: listed with the same PID, no vantril errors in logread",
        }),
        test_case("1.3", "Make sure brelmond is up and running", blocker, {
            "Run ps | grep brelmond twice 2 mins apart: listed with the same PID, no brelmond errors in logread",
        }),
        test_case("1.4", "Make sure sorvand is up and running", blocker, {
            "Run ps | grep sorvand twice 2 mins apart: listed with the same PID, no sorvand errors in logread",
        }),
        test_case("1.5", "All wifi interfaces/VAP's should have standard mac address", blocker, {
            "Run ip link and iw dev: every wifi interface/VAP has a unique MAC from the device range, "
            "no zero, random or duplicate address",
        }),
        test_case("1.6", "Reboot device with persistent configuration", blocker, {
            "• Note the SSID and channel of every private VAP from iw dev",
            "• Reboot the device with the reboot command and wait for boot to complete",
            "• Run iw dev again and compare with the noted values",
            "• Configuration should be unchanged and all private VAPs should be up",
        }),
        test_case("1.7", "Change SSID from CLI and verify changes", blocker, {
            "• Change the private SSID of all bands from the CLI and apply the configuration",
            "• Run iw dev and check the new SSID on every private VAP",
            "• Scan from a mobile phone, the new SSID should be visible on all bands",
            "• The old SSID should no longer be broadcast",
        }),
        test_case("1.8.1", "Wait 3 mins - SSID persistence check 1", blocker, {
            "• Wait 3 mins after the SSID change of test case 1.7",
            "• Run iw dev and check the SSID on every private VAP",
            "• Scan from a mobile phone and confirm the new SSID on all bands",
            "• SSID should keep the new value and logread should show no VAP restart",
        }),
        test_case("1.8.2", "Wait 3 mins - SSID persistence check 2", blocker, {
            "• Wait 3 mins after SSID persistence check 1",
            "• Run iw dev and check the SSID on every private VAP",
            "• Scan from a mobile phone and confirm the new SSID on all bands",
            "• SSID should keep the new value and logread should show no VAP restart",
        }),
        test_case("1.8.3", "Wait 3 mins - SSID persistence check 3", blocker, {
            "• Wait 3 mins after SSID persistence check 2",
            "• Run iw dev and check the SSID on every private VAP",
            "• Scan from a mobile phone and confirm the new SSID on all bands",
            "• SSID should keep the new value and logread should show no VAP restart",
        }),
        test_case("1.8.4", "Wait 3 mins - SSID persistence check 4", blocker, {
            "• Wait 3 mins after SSID persistence check 3",
            "• Run iw dev and check the SSID on every private VAP",
            "• Scan from a mobile phone and confirm the new SSID on all bands",
            "• SSID should keep the new value and logread should show no VAP restart",
        }),
        test_case("1.8.5", "Wait 3 mins - SSID persistence check 5", blocker, {
            "• Wait 3 mins after SSID persistence check 4",
            "• Run iw dev and check the SSID on every private VAP",
            "• Scan from a mobile phone and confirm the new SSID on all bands",
            "• SSID should keep the new value and logread should show no VAP restart",
        }),
        test_case("1.9", "Connect mobile phone to 2.4GHz private SSID", blocker, {
            "• Connect a mobile phone to the 2.4GHz private SSID with the configured passphrase",
            "• Connection should be successful and the phone should get an IP address",
            "• Run iw dev <2.4GHz private VAP> station dump, the phone MAC should be listed",
            "• Internet browsing should work on the phone",
            "• No crash of vantril and no kernel panic should be seen in logread",
        }),
        test_case("1.10", "Connect mobile phone to 5GHz private SSID", blocker, {
            "• Connect a mobile phone to the 5GHz private SSID with the configured passphrase",
            "• Connection should be successful and the phone should get an IP address",
            "• Run iw dev <5GHz private VAP> station dump, the phone MAC should be listed",
            "• Internet browsing should work on the phone",
            "• No crash of vantril and no kernel panic should be seen in logread",
        }),
        test_case("1.11", "Connect mobile phone to 6GHz private SSID", blocker, {
            "• Connect a 6GHz capable mobile phone to the 6GHz private SSID (WPA3-SAE)",
            "• Connection should be successful and the phone should get an IP address",
            "• Run iw dev <6GHz private VAP> station dump, the phone MAC should be listed",
            "• Internet browsing should work on the phone",
            "• No crash of vantril and no kernel panic should be seen in logread",
        }),
        test_case("1.12", "Disconnect all client and keep device idle for 15 mins", blocker, {
            "• Disconnect all clients and check iw dev <if> station dump is empty on every private VAP",
            "• Leave the device idle for 15 mins without any configuration change",
        }),
        test_case("1.13", "Check iw dev after 15 mins", blocker, {
            "• Run iw dev, every private VAP should still be listed with its SSID and channel",
            "• No interface should be missing or down and logread should show no radio errors",
        }),
        test_case("1.14", "Try connecting to all bands individually and verify internet", blocker, {
            "• Connect the mobile phone to the 2.4GHz private SSID and browse a few websites",
            "• Disconnect, connect the phone to the 5GHz private SSID and browse a few websites",
            "• Disconnect, connect the phone to the 6GHz private SSID and browse a few websites",
            "• On each band run iw dev <if> station dump while the phone is connected",
            "• Every band should connect at the first try and internet should work on each",
        }),
        test_case("1.15", "Reboot device and retry test case 14", blocker, {
            "• Reboot the device",
            "• Try test case 14",
            "• No issues should be observed",
        }),
        test_case("1.16", "Repeat test case 15 multiple times", blocker, {
            "• Repeat test case 15 at least 5 times",
            "• Note the result and any logread errors of each run",
            "• Every run should pass with no crash of vantril and no kernel panic",
        }),
        test_case("1.17", "Factory reset the device", future, {
            "Perform a factory reset on the device",
        }),
        test_case("1.18", "Repeat with passcode and channel change", future, {
            "Change the passphrase and the channel of every band, then repeat test cases 1.6 to 1.16",
        }),
    };
}

// Remote agent 1 joins the gateway over the wifi backhaul.
std::vector<TestCase> first_agent_cases() {
    const std::string blocker = "stage 3 blocker";
    return {
        test_case("2.0", "Boot device, configure for remote agent", blocker, {
            "• Flash the validated image on agent 1 and power it on with the serial console attached",
            "• Wait for boot to complete and log in on the serial console",
            "• Run dmesg and check there are no driver load failures or kernel errors",
            "• Configure agent 1 in remote agent mode with the controller disabled",
            "• Place agent 1 in range of the gateway, about 5 m away",
            "• Keep the Ethernet backhaul disconnected so that agent 1 onboards over wifi",
            "• Apply the configuration and reboot agent 1",
            "• Run iw dev in agent 1 and check the backhaul station interface is created",
        }),
        test_case("2.1", "Make sure vantril is up and running", blocker, {
            "Run ps | grep vantril in agent 1 twice 2 mins apart: listed with the same PID, no vantril errors in logread",
        }),
        test_case("2.2", "Validate agent communication with gateway", blocker, {
            "Validate:",
            "1. iw dev wifi0.1 info in Agent 1",
            "2. iw dev wifi0.1.sta1 info in Gateway",
            "3. iw dev wifi0.1.sta1 station dump in Gateway",
            "• Agent 1 device should communicate with Gateway all the time",
        }),
        test_case("2.3", "Bringup EasyMesh agent and verify connectivity", blocker, {
            "• Start the agent in agent 1 and check it with ps | grep vantril",
            "• Check logread in the gateway for agent 1 onboarding to the controller",
            "  • The controller topology should list agent 1 as a child of the gateway",
            "• Ping the gateway LAN IP from agent 1, there should be no packet loss",
            "• Run iw dev wifi0.1 link in agent 1, the backhaul should be connected to the gateway",
        }),
        test_case("2.4", "Test 2.4GHz connectivity with gateway private VAPs disabled", blocker, {
            "• Disable all private VAP's in gateway side & disable 5Ghz and 6Ghz radio in agent 1 device",
            "• Connect Mobile phone to private ssid's (Try with 2Ghz)",
            "  • Connection should be successful",
            "  • Internet browsing should work",
            "  • No crash of agent/Vantril should happen",
            "  • No kernel panic",
        }),
        test_case("2.5", "Test 5GHz connectivity with gateway private VAPs disabled", blocker, {
            "• Disable all private VAP's in gateway side & disable 2.4Ghz and 6Ghz radio in agent 1 device",
            "• Connect Mobile phone to private ssid's (Try with 5Ghz)",
            "  • Connection should be successful",
            "  • Internet browsing should work",
            "  • No crash of agent/Vantril should happen",
            "  • No kernel panic",
        }),
        test_case("2.6", "Test 6GHz connectivity with gateway private VAPs disabled", blocker, {
            "• Disable all private VAP's in gateway side & disable 2.4Ghz and 5Ghz radio in agent 1 device",
            "• Connect Mobile phone to private ssid's (Try with 6Ghz)",
            "  • Connection should be successful",
            "  • Internet browsing should work",
            "  • No crash of agent/Vantril should happen",
            "  • No kernel panic",
        }),
        test_case("2.7", "Idle device connectivity check", blocker, {
            "Leave the device idle for 5 mins & check Agent 1 connectivity with gateway. "
            "There should not be any disconnection over BH",
        }),
        test_case("2.8", "Reboot agent 1 and check stability", blocker, {
            "• Reboot agent 1 and wait until it has onboarded to the gateway again",
            "• Backhaul should come up by itself and stay up for 10 mins in iw dev station dump of the gateway",
        }),
        test_case("2.9", "Repeat test cases 4,5,6", blocker, {
            "Repeat test cases 2.4, 2.5, 2.6",
        }),
        test_case("2.10", "Verify reboot resilience and automatic connection", blocker, {
            "Reboot agent 1 five times: after each boot it should rejoin the gateway by itself and the phone should reconnect",
        }),
        test_case("2.11", "Power cycle gateway and verify agent reconnection", blocker, {
            "Power cycle the gateway: once it is up, agent 1 should reconnect over the backhaul by itself within 5 mins",
        }),
        test_case("2.12", "Repeat test cases 4,5,6 again", blocker, {
            "Repeat test cases 2.4, 2.5, 2.6 after the gateway power cycle",
        }),
        test_case("2.13", "Change SSID in gateway and verify propagation", blocker, {
            "Change the private SSID in the gateway: within 2 mins iw dev in agent 1 should show it on every private VAP",
        }),
    };
}

// Remote agent 2 joins agent 1, not the gateway, to form a daisy chain.
std::vector<TestCase> daisy_chain_cases() {
    const std::string blocker = "stage 4 blocker";
    return {
        test_case("3.0", "Boot device, configure for remote agent 2", blocker, {
            "• Flash the validated image on agent 2 and power it on with the serial console attached",
            "• Wait for boot to complete and log in on the serial console",
            "• Run dmesg and check there are no driver load failures or kernel errors",
            "• Configure agent 2 in remote agent mode with the controller disabled",
            "• Place agent 2 in range of agent 1 but out of range of the gateway",
            "• Keep the Ethernet backhaul disconnected so that agent 2 onboards over wifi",
            "• Apply the configuration and reboot agent 2",
            "• Run iw dev in agent 2 and check the backhaul station interface is created",
        }),
        test_case("3.1", "Make sure vantril is up and running", blocker, {
            "Run ps | grep vantril in agent 2 twice 2 mins apart: listed with the same PID, no vantril errors in logread",
        }),
        test_case("3.2", "Validate agent 2 communication with agent 1", blocker, {
            "Validate: ",
            "1. iw dev wifi0.1 info in Agent 2",
            "2. iw dev wifi0.1.sta1 info in Agent 1",
            "3. iw dev wifi0.1.sta1 station dump in Agent 1",
            "• Agent 2 device should communicate with Agent 1 all the time",
        }),
        test_case("3.3", "Bringup EasyMesh agent and verify connectivity", blocker, {
            "• Start the agent in agent 2 and check it with ps | grep vantril",
            "• Check logread in the gateway for agent 2 onboarding to the controller through agent 1",
            "• The controller topology should list agent 2 as a child of agent 1",
            "• Ping the gateway LAN IP from agent 2, there should be no packet loss",
            "• Run iw dev wifi0.1 link in agent 2, the backhaul should be connected to agent 1, not the gateway",
        }),
        test_case("3.4", "Test 2.4GHz connectivity in daisy chain configuration", blocker, {
            "• Disable all private VAP's in gateway and agent 1 & disable 5Ghz and 6Ghz radio in agent 2 device",
            "• Connect Mobile phone to the private ssid of agent 2 (Try with 2Ghz)",
            "• Connection should be successful",
            "• Internet browsing should work through agent 1 and the gateway",
            "• No crash of agent/Vantril should happen on any device",
            "• No kernel panic",
        }),
        test_case("3.5", "Test 5GHz connectivity in daisy chain configuration", blocker, {
            "• Disable all private VAP's in gateway and agent 1 & disable 2.4Ghz and 6Ghz radio in agent 2 device",
            "• Connect Mobile phone to the private ssid of agent 2 (Try with 5Ghz)",
            "• Connection should be successful",
            "• Internet browsing should work through agent 1 and the gateway",
            "• No crash of agent/Vantril should happen on any device",
            "• No kernel panic",
        }),
        test_case("3.6", "Test 6GHz connectivity in daisy chain configuration", blocker, {
            "• Disable all private VAP's in gateway and agent 1 & disable 2.4Ghz and 5Ghz radio in agent 2 device",
            "• Connect Mobile phone to the private ssid of agent 2 (Try with 6Ghz)",
            "• Connection should be successful",
            "• Internet browsing should work through agent 1 and the gateway",
            "• No crash of agent/Vantril should happen on any device",
            "• No kernel panic",
        }),
        test_case("3.7", "Idle device connectivity check", blocker, {
            "Leave the device idle for 5 mins & check Agent 2 connectivity with Agent 1. "
            "There should not be any disconnection over BH",
        }),
        test_case("3.8", "Reboot agent 2 and check stability", blocker, {
            "• Reboot agent 2 and wait until it has onboarded to agent 1 again",
            "• Backhaul should come up by itself and stay up for 10 mins in iw dev station dump of agent 1",
        }),
        test_case("3.9", "Repeat test cases 4,5,6", blocker, {
            "Repeat test cases 3.4, 3.5, 3.6",
        }),
        test_case("3.10", "Verify reboot resilience and automatic connection", blocker, {
            "Reboot agent 2 five times: after each boot it should rejoin agent 1 by itself and the phone should reconnect",
        }),
        test_case("3.11", "Power cycle agent 1 and verify agent 2 reconnection", blocker, {
            "Power cycle agent 1: once it is up, agent 2 should reconnect to agent 1 by itself within 5 mins",
        }),
        test_case("3.12", "Repeat test cases 4,5,6 again", blocker, {
            "Repeat test cases 3.4, 3.5, 3.6 after the agent 1 power cycle",
        }),
        test_case("3.13", "Change SSID in gateway and verify propagation to agent 2", blocker, {
            "Change the private SSID in the gateway: within 2 mins iw dev in agent 2 should show it on every private VAP",
        }),
    };
}

// Remote agent 3 joins the gateway directly, next to agent 1, to form a star.
// The rows mirror stage 2; agent 1 stays attached, so agent 3 takes the
// gateway's second backhaul station interface.
std::vector<TestCase> star_cases() {
    const std::string blocker = "stage 5 blocker";
    return {
        test_case("4.0", "Boot device, configure for remote agent", blocker, {
            "• Flash the validated image on agent 3 and power it on with the serial console attached",
            "• Wait for boot to complete and log in on the serial console",
            "• Run dmesg and check there are no driver load failures or kernel errors",
            "• Configure agent 3 in remote agent mode with the controller disabled",
            "• Place agent 3 in range of the gateway, about 5 m away and nearer to it than to agent 1",
            "• Keep the Ethernet backhaul disconnected so that agent 3 onboards over wifi",
            "• Apply the configuration and reboot agent 3",
            "• Run iw dev in agent 3 and check the backhaul station interface is created",
        }),
        test_case("4.1", "Make sure vantril is up and running", blocker, {
            "Run ps | grep vantril in agent 3 twice 2 mins apart: listed with the same PID, no vantril errors in logread",
        }),
        test_case("4.2", "Validate agent communication with gateway", blocker, {
            "Validate:",
            "1. iw dev wifi0.1 info in Agent 3",
            "2. iw dev wifi0.1.sta2 info in Gateway",
            "3. iw dev wifi0.1.sta2 station dump in Gateway",
            "• Agent 3 device should communicate with Gateway all the time",
        }),
        test_case("4.3", "Bringup EasyMesh agent and verify connectivity", blocker, {
            "• Start the agent in agent 3 and check it with ps | grep vantril",
            "• Check logread in the gateway for agent 3 onboarding to the controller",
            "  • The controller topology should list agent 3 and agent 1 as children of the gateway",
            "• Ping the gateway LAN IP from agent 3, there should be no packet loss",
            "• Run iw dev wifi0.1 link in agent 3, the backhaul should be connected to the gateway, not agent 1",
        }),
        test_case("4.4", "Test 2.4GHz connectivity with gateway private VAPs disabled", blocker, {
            "• Disable all private VAP's in gateway, agent 1 and agent 2 & disable 5Ghz and 6Ghz radio in agent 3 device",
            "• Connect Mobile phone to the private ssid's of agent 3 (Try with 2Ghz)",
            "  • Connection should be successful",
            "  • Internet browsing should work",
            "  • No crash of agent/Vantril should happen",
            "  • No kernel panic",
        }),
        test_case("4.5", "Test 5GHz connectivity with gateway private VAPs disabled", blocker, {
            "• Disable all private VAP's in gateway, agent 1 and agent 2 & disable 2.4Ghz and 6Ghz radio in agent 3 device",
            "• Connect Mobile phone to the private ssid's of agent 3 (Try with 5Ghz)",
            "  • Connection should be successful",
            "  • Internet browsing should work",
            "  • No crash of agent/Vantril should happen",
            "  • No kernel panic",
        }),
        test_case("4.6", "Test 6GHz connectivity with gateway private VAPs disabled", blocker, {
            "• Disable all private VAP's in gateway, agent 1 and agent 2 & disable 2.4Ghz and 5Ghz radio in agent 3 device",
            "• Connect Mobile phone to the private ssid's of agent 3 (Try with 6Ghz)",
            "  • Connection should be successful",
            "  • Internet browsing should work",
            "  • No crash of agent/Vantril should happen",
            "  • No kernel panic",
        }),
        test_case("4.7", "Idle device connectivity check", blocker, {
            "Leave the device idle for 5 mins & check Agent 3 connectivity with gateway. "
            "There should not be any disconnection over BH",
        }),
        test_case("4.8", "Reboot agent 1 and check stability", blocker, {
            "• Reboot agent 1 and wait until it has onboarded to the gateway again",
            "• Agent 1 and agent 3 should both be back as children of the gateway, and agent 3's backhaul "
            "should stay up for 10 mins in iw dev station dump of the gateway",
        }),
        test_case("4.9", "Repeat test cases 4,5,6", blocker, {
            "Repeat test cases 4.4, 4.5, 4.6",
        }),
        test_case("4.10", "Verify reboot resilience and automatic connection", blocker, {
            "Reboot agent 3 five times: after each boot it should rejoin the gateway by itself and the phone should reconnect",
        }),
        test_case("4.11", "Power cycle gateway and verify agent reconnection", blocker, {
            "Power cycle the gateway: once it is up, agent 3 and agent 1 should reconnect to it by themselves within 5 mins",
        }),
        test_case("4.12", "Repeat test cases 4,5,6 again", blocker, {
            "Repeat test cases 4.4, 4.5, 4.6 after the gateway power cycle",
        }),
        test_case("4.13", "Change SSID in gateway and verify propagation", blocker, {
            "Change the private SSID in the gateway: within 2 mins iw dev in agent 3 should show it on every private VAP",
        }),
    };
}

std::vector<TestCase> release_cases() {
    const std::string required = "Required";
    return {
        test_case("5.1", "Tag code base", required, {
            "Perform code tagging for the validated build",
        }),
        test_case("5.2", "Banana pi Base build", required, {
            "Create Banana pi Base build",
        }),
        test_case("5.3", "Lattenmere", required, {
            "Build Lattenmere from the tagged code base and check the build log has no errors",
        }),
        test_case("5.4", "Vantril", required, {
            "Build Vantril from the tagged code base and check vantril reports the tagged version",
        }),
        test_case("5.5", "tormelic", required, {
            "Build tormelic from the tagged code base and check it is included in the image",
        }),
        test_case("5.6", "ostravine", required, {
            "Build ostravine from the tagged code base and check it is included in the image",
        }),
        test_case("5.7", "pendrel", required, {
            "Build pendrel from the tagged code base and check it is included in the image",
        }),
    };
}

Catalog build_catalog() {
    Catalog catalog;
    catalog.stages = {
        {1, "Stage 1 - Gateway + Colocated Agent"},
        {2, "Stage 2 - Onboard Remote Agent 1"},
        {3, "Stage 3 - Onboard Remote Agent 2 to Remote Agent 1 (Daisy Chain)"},
        {4, "Stage 4 - Onboard Remote Agent 3 to Gateway (Star)"},
        {5, "Stage 5 - Code Tagging and Build"},
    };
    catalog.test_cases[1] = gateway_cases();
    catalog.test_cases[2] = first_agent_cases();
    catalog.test_cases[3] = daisy_chain_cases();
    catalog.test_cases[4] = star_cases();
    catalog.test_cases[5] = release_cases();
    return catalog;
}

}  // namespace

const Catalog& load_test_structure() {
    static const Catalog catalog = build_catalog();
    return catalog;
}

}  // namespace meshval
