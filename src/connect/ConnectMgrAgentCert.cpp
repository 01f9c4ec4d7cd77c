// The certificate work the agent asks of the library while it runs an IKEv2
// exchange: which client certificate to present, a signature with its key,
// and whether the gateway's certificate is trusted. Every request the agent
// sends gets exactly one answer, a failure answer where the work fails, so
// the agent never waits on a request the library dropped.
#include "config/PreferenceBase.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "gateway/CertObj.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
// Reasons a user may be asked to accept.
constexpr unsigned int kAskableReasons = 0xFC083F;
// Reasons that make a server certificate unacceptable whatever the user says.
constexpr unsigned int kUnacceptableReasons = 0x3F5C0;
} // namespace

// The thumbprint answer for certificate, or the failure answer when there is
// none or its information cannot be read.
long ConnectMgr::answerCertThumbprintRequest(CertObj* certificate, bool secondCert, const char* missingText)
{
    long rc = 0;
    if (certificate == nullptr) {
        HVX_LOG_RC('E', secondCert ? "ConnectMgr::getAggAuthClientCert" : "ConnectMgr::nextClientCert",
                   CONNECTMGR_ERROR_UNKNOWN, "%s", missingText);
        rc = sendCertThumbprintFailureResponseToAgent(CONNECTMGR_ERROR_UNKNOWN, secondCert);
    } else {
        CCertificateInfoTlv info;
        const long infoRc = certificate->GetCertificateInfo(info, true);
        if (infoRc != 0) {
            HVX_LOG_ERROR("CertObj::GetClientCertificateInfo", infoRc);
            rc = sendCertThumbprintFailureResponseToAgent(infoRc, secondCert);
        } else {
            rc = sendCertThumbprintResponseToAgent(info, secondCert);
        }
    }
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::sendCertThumbprintResponseToAgent", rc);
    return rc;
}

long ConnectMgr::processCertThumbprintRequest()
{
    // Cleared first: the preference follows the certificate actually offered.
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        user->setClientCertThumbprint("");
    CertObj* certificate = nextClientCert(true);
    m_ConnectIfcData.setClientAuthCert(certificate);
    return answerCertThumbprintRequest(certificate, false, "getNextClientCert return no certs");
}

long ConnectMgr::processAggAuthCertThumbprintRequest()
{
    return answerCertThumbprintRequest(m_ConnectIfcData.getAggAuthClientCert(), true, "Agg auth client cert is null");
}

long ConnectMgr::processCertSigningRequest()
{
    m_certSignRequestData.clear();
    m_certSignRequestHashAlg = 0;
    std::string thumbprint;
    unsigned storeType = 0;
    long rc = readPendingUserAuth("UserAuthenticationTlv::GetCertSigningRequest",
                                  [&](const UserAuthenticationTlv& request) {
                                      return request.GetCertSigningRequest(thumbprint, storeType,
                                                                           m_certSignRequestData,
                                                                           m_certSignRequestHashAlg);
                                  });
    if (rc == 0) {
        m_pCertSignRequestCert = m_ConnectIfcData.getClientAuthCert();
        if (m_pCertSignRequestCert == nullptr || m_pCertSignRequestCert->getCertThumbprint() != thumbprint) {
            HVX_LOG_RC('E', "CertObj::getCertThumbprint", CONNECTMGR_ERROR_INVALID_CERT,
                       "Certificate thumbprint does not match expected value");
            rc = CONNECTMGR_ERROR_INVALID_CERT;
        } else {
            rc = handleCertSigningRequest();
            if (rc != 0)
                HVX_LOG_ERROR("ConnectMgr::handleCertSigningRequest", rc);
        }
    }
    if (rc != 0) {
        m_pCertSignRequestCert = nullptr;
        m_certSignRequestData.clear();
        // A request the signing did not answer still gets its one answer.
        if (m_pPendingUserAuthTlv != nullptr) {
            const long answerRc = sendCertSigningFailureResponseToAgent(rc);
            if (answerRc != 0)
                HVX_LOG_ERROR("ConnectMgr::sendCertSigningFailureResponseToAgent", answerRc);
        }
    }
    return rc;
}

long ConnectMgr::handleCertSigningRequest()
{
    if (m_pCertSignRequestCert == nullptr || m_certSignRequestData.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::handleCertSigningRequest", CONNECTMGR_ERROR_BAD_PARAMETER,
                   "No certificate or no data to sign");
        return CONNECTMGR_ERROR_BAD_PARAMETER;
    }
    std::vector<unsigned char> signature;
    long rc = m_pCertSignRequestCert->HashAndSignData(m_certSignRequestData, signature,
                                                      static_cast<eHashAlg>(m_certSignRequestHashAlg));
    if (rc == CERTIFICATE_ERROR_BAD_PASSWORD) {
        // Kept pending: signed again once the user has given the password.
        m_pCertPasswordCert = m_pCertSignRequestCert;
        promptForCertPassword();
        return 0;
    }
    long answerRc = 0;
    if (rc != 0) {
        HVX_LOG_ERROR("CertObj::HashAndSignData", rc);
        answerRc = sendCertSigningFailureResponseToAgent(rc);
    } else {
        if (CCertificate* inner = m_pCertSignRequestCert->getClientCertificate()) {
            const long cardRc = inner->DetermineFromSmartcard();
            if (cardRc != 0)
                HVX_LOG_RC('W', "CCertificate::DetermineFromSmartcard", cardRc, nullptr);
        }
        CCertificateInfoTlv info;
        rc = m_pCertSignRequestCert->GetCertificateInfo(info, true);
        if (rc != 0) {
            HVX_LOG_ERROR("CertObj::GetCertificateInfo", rc);
            answerRc = sendCertSigningFailureResponseToAgent(rc);
        } else {
            answerRc = sendCertSigningResponseToAgent(signature, info);
        }
    }
    m_pCertSignRequestCert = nullptr;
    m_certSignRequestData.clear();
    if (answerRc != 0) {
        HVX_LOG_ERROR("ConnectMgr::sendCertSigningResponseToAgent", answerRc);
        return answerRc;
    }
    return 0;
}

long ConnectMgr::processServerCertRequest()
{
    std::string address;
    std::vector<unsigned char> chain;
    long rc = readPendingUserAuth("UserAuthenticationTlv::processServerCertRequest",
                                  [&](const UserAuthenticationTlv& request) {
                                      return request.GetServerCertRequest(address, chain);
                                  });
    if (rc == 0) {
        unsigned int reasons = 0;
        rc = verifyServerCert(address, chain, CERT_CONTEXT_IPSEC_SERVER, reasons);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::verifyServerCert", rc);
    }
    const long answerRc = sendServerCertResponseToAgent(rc);
    if (answerRc != 0)
        HVX_LOG_ERROR("ConnectMgr::sendServerCertResponseToAgent", answerRc);
    return answerRc;
}

long ConnectMgr::verifyServerCert(const std::string& address, const std::vector<unsigned char>& chain,
                                  eCertContextID context, unsigned int& reasons)
{
    reasons = 0;
    long rc = m_ApiCert.VerifyServerCertificate(chain, context, address, reasons, CERT_VERIFY_REVOCATION_DEFAULT,
                                                true);
    if (rc == 0 && reasons == 0)
        return 0;
    // A refused chain is told to the user as over TLS, with its reasons; one
    // refused without any (a key type the checks do not take) as well.
    if (rc != 0 && !IsCertAskUserCode(rc)) {
        HVX_LOG_ERROR("ApiCert::VerifyServerCertificate", rc);
        noticePeerCertRefused(address, reasons, rc);
        return rc;
    }
    if (reasons != 0 && ((reasons & kAskableReasons) == 0 || (reasons & kUnacceptableReasons) != 0)) {
        HVX_LOG_RC('E', "ApiCert::VerifyServerCertificate", CONNECTMGR_ERROR_INVALID_CERT,
                   "An unrecoverable error has been encountered with the received server certificate");
        OnPeerCertRefused(address, reasons);
        return CONNECTMGR_ERROR_INVALID_CERT;
    }
    std::vector<unsigned char> certificate;
    rc = m_ApiCert.GetServerCertificate(chain, certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("ApiCert::GetServerCertificate", rc);
        return rc;
    }
    rc = OnPeerCertVerificationError(address, reasons, certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::OnPeerCertVerificationError", rc);
        return rc;
    }
    CAppLog::LogMessage(MID_QRNAPI_W_CLEARED_PRIVILEGED_CLIENT_CERTS_DUE_TO_POLICY);
    rc = ApiCert::RemoveCertOfType(PreferenceBase::MachineStore, m_clientCertList);
    if (rc != 0)
        HVX_LOG_ERROR("ApiCert::RemoveCertOfType", rc);
    return 0;
}
