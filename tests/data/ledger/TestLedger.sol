// SPDX-License-Identifier: MIT
// The ledger contract as the worker sees it, for the chain tests: agents
// register themselves with a name and a metadata URI. A ledger made with
// refusePaid reverts every registration that pays for its gas, which lets a
// test see a transaction that estimates well and then fails when mined
// (gas estimates run with a gas price of zero).
pragma solidity 0.8.39;

contract TestLedger {
    bool public immutable refusePaid;
    mapping(address => bool) private registered;
    mapping(address => string) public agentName;
    mapping(address => string) public agentMetadata;

    constructor(bool refusePaid_) {
        refusePaid = refusePaid_;
    }

    function isRegistered(address agent) external view returns (bool) {
        return registered[agent];
    }

    function registerAgent(string calldata name, string calldata metadataURI) external {
        require(!refusePaid || tx.gasprice == 0, "registration closed");
        registered[msg.sender] = true;
        agentName[msg.sender] = name;
        agentMetadata[msg.sender] = metadataURI;
    }
}
