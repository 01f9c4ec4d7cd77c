/*
 * Builds one headend's round-trip record and renders it as a newline-ended text line.
 */
#include "connect/CHeadendRTT.h"

#include <utility>

CHeadendRTT::CHeadendRTT(std::string headend, unsigned int rtt) : m_headend(std::move(headend)), m_rtt(rtt) {}

std::string CHeadendRTT::toString() const
{
    return "headend: " + m_headend + ", rtt: " + std::to_string(m_rtt) + "\n";
}
